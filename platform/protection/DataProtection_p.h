#pragma once

// The parts of the Linux data protection, shared between its units: the Secret Service
// (DataProtection_secretservice.cpp), the key file (DataProtection_keyfile.cpp) and the seal with the public
// calls (DataProtection_unix.cpp).

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <sodium.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

// Never log a key, a protected form or what it holds: the messages name folders, files, and what the Secret
// Service answered, nothing more.
Q_DECLARE_LOGGING_CATEGORY(lcProtection)

namespace Vaziv::Protection {

struct Key
{
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};

    Key() = default;
    Key(const Key &) = default;
    Key &operator=(const Key &) = default;
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }

    static Key random()
    {
        Key key;
        crypto_secretbox_keygen(key.bytes.data());
        return key;
    }
};

void setError(QString *errorString, const QString &text);

/// What a Secret Service holds of ours.
struct SecretServiceKeys
{
    bool reached = false;  // a running Secret Service answered (none counts as not running when switched
                           // off, without a session bus, or without libsecret)
    bool locked = false;   // a key of ours lies in a locked collection only
    std::vector<Key> keys; // every key of ours in an unlocked collection
};

/// The keys that the running Secret Service holds for us. Never starts one and never prompts; waits for it
/// within a short time-out.
SecretServiceKeys secretServiceKeys();

/// The same, without waiting: `done` runs later through `context`'s event queue on this thread, never
/// within this call, and not at all once `context` is gone. libsecret's calls are made asynchronously, so
/// a slow Secret Service holds up nothing else.
void secretServiceKeysLater(QObject *context, std::function<void(SecretServiceKeys)> done);

/// A key of the Secret Service for sealing: the first one it holds, else a new one stored in its unlocked
/// default collection. False when none can be had without prompting.
bool secretServiceKeyForProtecting(Key &key);

/// The key file's key, made when there is none yet (or the one there is unsafe or damaged).
bool keyFileKeyForProtecting(Key &key, QString *errorString);

/// The key file's key as it is; never makes one.
bool keyFileKeyForUnprotecting(Key &key, QString *errorString);

/// The library to load for the Secret Service under the setting VAZIV_SECRET_LIBRARY: libsecret's own name
/// when the setting is empty; the setting itself only when it is the absolute path of a regular file that
/// neither its group nor others may write; otherwise nullopt, with `why`.
std::optional<QByteArray> secretLibraryFile(const QByteArray &setting, QString *why);

} // namespace Vaziv::Protection
