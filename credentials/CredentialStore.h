#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The credential store: the access token and its secret, kept between runs in the file "twitsettings" of the
// user's settings folder. The file holds exactly two lines, each ended by CR LF: the token, and the secret in
// protected form, "{" + base64 of the protected bytes + "}". A second line without the opening bracket is a
// secret in plain form, which is read as well and sealed the first time it is read. The file counts only in a
// folder that only the user may enter, as a regular file of the user's own of at most 64 KiB; it is never
// reached through a link. Only the GUI thread reads and writes the file.

/// The user's roaming application-data folder: the XDG configuration folder, without a trailing separator;
/// empty when it cannot be found.
QString AppDataFolder();

/// The folder of the credential file, AppDataFolder() + "/Vaziv/", so it ends with the separator. Set by
/// LoadSettings() and used by WriteSettings().
extern QString SettingsFolder;

/// What LoadSettings() found. `token` and `tokenSecret` are empty when no usable file was found; the login
/// counts only when both are non-empty. `error` is non-empty only when the file exists but cannot be opened
/// or read: it names the file's full path and the system's reason, ready for a message box.
///
/// A secret sealed with the Secret Service's key is not opened here, since that may wait on the Secret
/// Service: `tokenSecret` is then empty and `sealedSecret` holds the protected bytes, for
/// Vaziv::unprotectDataLater(). `secretProblem` says why a protected second line yields no secret (damaged,
/// or sealed with a key that is not at hand), fit for the user and naming no secret.
struct StoredLogin
{
    QString token;
    QString tokenSecret;
    QString error;
    QByteArray sealedSecret = {};
    QString secretProblem = {};
};

/// Sets SettingsFolder, creates that folder for the user alone when it is missing (a failure only means no
/// file is found) or clears the group and other bits of one that is there, and reads the credential file
/// when there is one that is not a folder. A folder of another user's is refused with an error, as is a
/// file that is a link, not a regular file, another user's, or larger than 64 KiB. Leaves the file as it is,
/// except that a usable login whose secret is in plain form is written back with the secret protected.
StoredLogin LoadSettings();

/// Writes `token` and the protected form of `tokenSecret` as the whole credential file, in place of whatever
/// it held; a link there is replaced, never followed. A settings folder of another user's is refused. The
/// file is written atomically and readable by the user alone. On failure the earlier file is left whole and
/// false is returned with a reason in `errorString` that names no secret. A login that could not be read back
/// as it is, such as a token holding a line break or NUL, is refused.
bool WriteSettings(const QString &token, const QString &tokenSecret, QString *errorString = nullptr);

/// The token and secret held by the bytes of a credential file: decoded by byte-order mark or in the locale's
/// encoding, up to the first NUL, and used only when they hold exactly two lines. `error` stays empty. A
/// secret sealed with the Secret Service's key is left sealed, in `sealedSecret`.
StoredLogin DecodeSettings(const QByteArray &bytes);

/// The secret that a second line stands for: unprotected when the line has the protected form, the line
/// itself otherwise. A protected form without its closing bracket, with text that is not strict base64, or
/// that does not unprotect yields the empty text.
QString SecretFromLine(const QString &line);

/// The protected form of `secret` for the second line, or nullopt with a reason in `errorString`.
std::optional<QString> ProtectSecret(const QString &secret, QString *errorString = nullptr);

/// The bytes of a credential file: both lines followed by CR LF, in the locale's encoding, with no
/// byte-order mark.
QByteArray EncodeSettings(const QString &token, const QString &secretLine);

/// Whether a credential file stands in the settings folder.
bool StoredLoginExists();

/// Removes the credential file, so that the next start is logged out. True when it is gone, also when there
/// was none; false with a reason naming the file in `errorString` otherwise.
bool RemoveSettings(QString *errorString = nullptr);
