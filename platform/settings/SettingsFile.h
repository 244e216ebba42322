#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The settings file, "$XDG_CONFIG_HOME/Vaziv/Vaziv.conf", in Qt's INI format: what a person sets up from the
// window (the application's keys, the interface) and may edit by hand. It sits between the environment and
// the build's defaults (see Config.h). The consumer secret is kept sealed with the per-user data protection,
// as "{" + base64 of the protected bytes + "}", never in the clear.
//
// Only a regular file of the user's own counts, never reached through a link (a link to nothing is no file,
// and a write replaces it). A file that cannot be read or parsed is never overwritten: its values count as
// absent and every write is refused, with a message naming the file, until the user mends or removes it.
// Only the GUI thread uses it.
namespace Vaziv::SettingsFile {

// The keys, in the [General] section.
inline constexpr char ConsumerKey[] = "ConsumerKey";
inline constexpr char ConsumerSecret[] = "ConsumerSecret";
inline constexpr char ApiVersion[] = "ApiVersion";
inline constexpr char ApiBase[] = "ApiBase";
inline constexpr char WebBase[] = "WebBase";
inline constexpr char GlobalShortcut[] = "GlobalShortcut";
inline constexpr char LinkCards[] = "LinkCards";
inline constexpr char ClientId[] = "ClientId";
/// Sealed like the consumer secret.
inline constexpr char ClientSecret[] = "ClientSecret";
inline constexpr char RedirectPort[] = "RedirectPort";

/// The file's full path; empty when the user has no configuration folder.
QString path();

/// What the file holds: the value of each of the keys above that it sets, and `error`, non-empty when the
/// file exists but cannot be read or parsed (it names the file and the reason; the values are then empty).
struct Contents
{
    QList<QPair<QString, QString>> values;
    QString error;

    /// The value of `key`, or a null text when the file does not set it.
    QString value(const char *key) const;
};

/// The file as it is now. Read again only when it has changed on disk since the last call; a missing file
/// holds nothing and is no error.
Contents read();

/// Sets each key of `changes` to its value (a null value removes the key), keeping every other line of the
/// file as it stands, and writes the file atomically for the user alone, creating its folder for the user
/// alone. Refused, leaving the file as it is, when it cannot be read or parsed or a value cannot be stored;
/// false with a reason naming the file in `errorString` then.
bool write(const QList<QPair<QString, QString>> &changes, QString *errorString = nullptr);

/// The sealed form of `secret`, "{base64}", or nullopt with a reason.
std::optional<QString> sealSecret(const QString &secret, QString *errorString = nullptr);
/// The secret that a stored value stands for: unsealed when it has the sealed form, the value itself
/// otherwise (a hand-written secret). Nullopt, with a reason, when a sealed form is broken or its key is not
/// at hand. May ask the Secret Service.
std::optional<QString> unsealSecret(const QString &stored, QString *errorString = nullptr);

/// Pure: what the bytes of a settings file hold, as read() gives it but with `error` only the reason (no
/// file name): the file's syntax error, or one of Vaziv's keys holding a list rather than a single text.
Contents parse(const QByteArray &bytes);

/// Pure: why `bytes` are not a settings file, as "line N: what", or empty when they are. Each line must be
/// blank, a comment (";" or "#"), a "[section]" or a "key=value", the text must be UTF-8, and a byte-order
/// mark may stand only before the first line. (read() also
/// refuses a file where one of Vaziv's keys holds a list rather than a single text.)
QString syntaxError(const QByteArray &bytes);

/// Pure: `bytes` with the changes of write() applied to the [General] section, every other line unchanged.
/// Nullopt when a value holds a line break or another control character.
std::optional<QByteArray> withChanges(const QByteArray &bytes, const QList<QPair<QString, QString>> &changes);

} // namespace Vaziv::SettingsFile
