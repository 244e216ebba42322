#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The file in which the local service keeps the logins it issued, so that a login saved by the program
// still works after the service has been restarted. One line per login: the consumer key it was issued to,
// the access token and its secret, separated by single spaces and ended by LF. The secrets stand in the
// clear, as a service must keep them to check signatures, so the file is for the user alone: it is read
// only as a regular file of the user's own that nobody else may read or change, never through a link, and
// written anew in full (a temporary file, renamed over the old one) with mode 0600.
namespace LoginsFile {

struct Login
{
    QString consumerKey;
    QString token;
    QString secret;
    friend bool operator==(const Login &, const Login &) = default;
};

/// The largest file read: far more than the service keeps.
inline constexpr qsizetype MaxBytes = 1024 * 1024;

/// Pure: the logins that `bytes` hold, or nullopt when a line is not "key token secret" of letters,
/// digits, "-" and "_" (at most 200 each) or the text does not end with a line end.
std::optional<QList<Login>> parse(const QByteArray &bytes);
/// Pure: the file's bytes for `logins`.
QByteArray format(const QList<Login> &logins);

/// The logins in the file at `path`: none when there is no file; nullopt, with a reason naming the file in
/// `error`, when it is not a regular file of the user's alone, is larger than MaxBytes or does not parse.
std::optional<QList<Login>> read(const QString &path, QString *error);
/// Writes `logins` to `path` as described above; false, with a reason naming the file, when that fails
/// (the old file then stays as it was).
bool write(const QString &path, const QList<Login> &logins, QString *error);

} // namespace LoginsFile
