#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Per-user data protection: bytes sealed with a key that belongs to the current user and survives between
// runs, so that a file holding them is of no use under another account or on another machine.
//
// On the Linux desktop the seal is libsodium's crypto_secretbox (XSalsa20-Poly1305) with a random 32-byte
// key. The key is kept in the desktop's Secret Service (org.freedesktop.secrets, through libsecret) when one
// answers with an unlocked default collection, otherwise in a key file,
// "$XDG_DATA_HOME/Vaziv/protection-key", that only the user may read, in a folder only the user may enter.
//
// Nothing here ever asks the user anything: a Secret Service that is absent, locked, or would have to be
// started first counts as no Secret Service. No key and no protected or unprotected byte is ever logged.
//
// libsecret, and GIO with it, is loaded at run time on the first call that may reach a Secret Service (a
// session bus is running), so a program that never opens nor makes such a form never loads them. Without
// libsecret every call behaves as if no Secret Service were there.
//
// Setting the environment variable VAZIV_NO_SECRET_SERVICE to a non-empty value other than "0" makes every
// call behave as if no Secret Service were there (tests use it to reach the key file without a bus).
// VAZIV_SECRET_LIBRARY names the library to load in place of "libsecret-1.so.0" (tests use it to make the
// load fail, as on a system without libsecret); it is taken only as the absolute path of a file that neither
// group nor others may write, and any other value loads nothing.
namespace Vaziv {

/// The kind of key that sealed a protected form. Each form names its kind, and is only ever opened with a key
/// of that kind.
enum class ProtectionKey {
    SecretService,
    KeyFile,
};

/// Seals `plain` for the current user, with the Secret Service's key when one is usable, otherwise with the
/// key file's; the key is made when there is none yet. Returns the protected form (never empty), or nullopt
/// when no key could be found or made; `errorString`, when given, then receives a reason fit for the user.
std::optional<QByteArray> protectData(QByteArrayView plain, QString *errorString = nullptr);

/// Opens a form made by protectData(). Returns nullopt, with a reason in `errorString`, when the form is
/// malformed, has been changed, or was sealed with a key that is not at hand (another account, a lost key,
/// a locked Secret Service). Never makes a key.
std::optional<QByteArray> unprotectData(QByteArrayView protectedForm, QString *errorString = nullptr);

/// What became of opening a protected form.
struct Unprotected
{
    /// The bytes it holds, or nullopt when it could not be opened.
    std::optional<QByteArray> plain;
    /// Why not, fit for the user.
    QString errorString;
    /// True when the key is kept by a Secret Service that is not running, locked, or out of reach here
    /// (libsecret missing): the form may open once that is mended, so it is worth keeping.
    bool keyOutOfReach = false;
};

/// Opens a form made by protectData() as unprotectData() does, without ever waiting on the Secret Service: a
/// form sealed with its key is opened through asynchronous calls, any other form at once. `done` runs on a
/// later turn of this thread's event loop, through `context`, never within this call; not at all once
/// `context` is gone. libsecret is loaded on the first call that needs it.
void unprotectDataLater(const QByteArray &protectedForm, QObject *context,
                        std::function<void(const Unprotected &)> done);

/// The kind of key that a protected form names, or nullopt when it names none that is known.
std::optional<ProtectionKey> protectionKeyOf(QByteArrayView protectedForm);

} // namespace Vaziv
