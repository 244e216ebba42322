#pragma once

#include <QString>

#include <optional>

namespace Vaziv::OAuth2 {

/// One OAuth 2.0 login of the service: the pair the token endpoint gave, when the access token ends, the
/// scopes it was granted, and the Client ID of the app it belongs to (a pair is of no use with another).
struct Tokens
{
    QString clientId;
    QString accessToken;
    QString refreshToken;
    qint64 expiresAt = 0; ///< seconds since 1970; 0 when the service named no end
    QString scope;
    QString username;

    bool usable() const { return !accessToken.isEmpty(); }
    /// Whether the access token must be renewed before it is used at `now`.
    bool expiring(qint64 now) const;
};

/// The OAuth 2.0 login kept between runs: "twitter-oauth2" in the settings folder, next to the OAuth 1.0a
/// credential file. The whole login is one JSON object, sealed with the per-user data protection as the
/// token secret is, so the file holds one line of "{base64}". It is read and written only through
/// PrivateFile: a regular file of the user's own, no link followed, and every write a whole new file,
/// synced and renamed over the old one, so that after a kill the file is the old pair or the new one.
class TokenStore
{
public:
    /// The store in the user's settings folder; an empty path when there is none.
    static QString defaultPath();
    explicit TokenStore(QString path = defaultPath());

    QString path() const { return filePath; }
    /// The lock file that renewals of this store take (RenewalLock).
    QString lockPath() const { return filePath + QStringLiteral(".lock"); }

    /// The stored login; nullopt when there is none, or, with `error` set (naming the file and why, never a
    /// token), when the file is there but cannot be used.
    std::optional<Tokens> read(QString *error = nullptr) const;
    /// Puts `tokens` in place of whatever the store held, for the user alone, synced; false with a reason.
    bool write(const Tokens &tokens, QString *error = nullptr) const;
    /// Removes the stored login; true when none is left.
    bool remove(QString *error = nullptr) const;

private:
    QString filePath;
};

/// One renewal at a time across processes: an advisory lock (flock) on a file of its own beside the store,
/// which the system lets go when the process ends, even by a kill, so that it never outlives its holder.
class RenewalLock
{
public:
    explicit RenewalLock(QString path);
    ~RenewalLock();
    RenewalLock(const RenewalLock &) = delete;
    RenewalLock &operator=(const RenewalLock &) = delete;

    /// Takes the lock when no one holds it; false at once otherwise, or when the file cannot be opened.
    bool tryLock();
    void unlock();
    bool isLocked() const { return fd >= 0; }

private:
    QString lockFile;
    int fd = -1;
};

} // namespace Vaziv::OAuth2
