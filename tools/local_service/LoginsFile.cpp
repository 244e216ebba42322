/*
 * Keeps the logins file: parse reads its text line by line into Contents, checking each field's
 * characters so that no field can hold a space, comma or line end, and format writes Contents back
 * in the line shapes parse accepts. read opens the path without following a link, checks type,
 * owner and mode on the opened descriptor, reads at most MaxBytes + 1 bytes and parses them. write
 * formats the whole Contents into a fresh temporary file beside the target, syncs it, renames it
 * over the path and then syncs the folder. Each call stands alone, with no state kept between
 * calls.
 */
#include "LoginsFile.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LoginsFile {
namespace {

// The length bound for one field. Address lists get four times this, 800 bytes.
constexpr qsizetype MaxField = 200;

// Keys, tokens, secrets and client ids are 1 to 200 bytes of ASCII letters, digits, "-" and "_". A
// space or line end in one would split or merge fields.
bool isField(QByteArrayView field)
{
    if (field.isEmpty() || field.size() > MaxField)
        return false;
    for (const char c : field) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// A scope is of letters, digits, "_", "-" and ":" ("write:statuses"); an OAuth 2.0 one may have "." too
// ("tweet.write").
bool isScopeList(QByteArrayView field, bool dots = false)
{
    if (field.isEmpty() || field.size() > MaxField)
        return false;
    // QByteArray::split keeps empty pieces, so "read,,write" and a trailing comma as in "read,"
    // are both refused.
    for (const QByteArrayView scope : field.toByteArray().split(',')) {
        if (scope.isEmpty())
            return false;
        for (const char c : scope) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == ':' || (dots && c == '.');
            if (!ok)
                return false;
        }
    }
    return true;
}

// Percent-encoded addresses: nothing of them can end a field or a line.
bool isAddressList(QByteArrayView field)
{
    // Percent-encoding can turn one byte into three, so the bound here is 800 bytes rather than
    // 200.
    if (field.isEmpty() || field.size() > 4 * MaxField)
        return false;
    for (const QByteArrayView address : field.toByteArray().split(',')) {
        if (address.isEmpty())
            return false;
        for (const char c : address) {
            const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~' || c == '%';
            if (!ok)
                return false;
        }
    }
    return true;
}

// The second at which an access token ends: a plain count of seconds, as the service's clock gives it.
std::optional<qint64> secondsOf(QByteArrayView field)
{
    // At most 18 digits, so every accepted value fits in qint64, whose largest value has 19
    // digits. Since no sign is allowed, negative values are refused.
    if (field.isEmpty() || field.size() > 18)
        return std::nullopt;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return field.toLongLong();
}

// Splits without any checks of its own. parse calls it only on fields that isScopeList has already
// checked.
QStringList listOf(const QByteArray &field)
{
    QStringList out;
    for (const QByteArray &item : field.split(','))
        out.append(QString::fromLatin1(item));
    return out;
}

QByteArray fieldOf(const QStringList &list)
{
    return list.join(u',').toLatin1();
}

// For example, "Cannot open /some/path: it is not a regular file".
QString failure(const char *what, const QString &path, const QString &why)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1StringView(what), path, why);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// Empty bytes give an empty Contents. Otherwise every line must match one shape. chopped(1) drops
// the final LF so that no empty last line appears; a blank line elsewhere, or a lone "\n", becomes
// a single empty field and is refused.
std::optional<Contents> parse(const QByteArray &bytes)
{
    Contents contents;
    if (bytes.isEmpty())
        return contents;
    if (!bytes.endsWith('\n'))
        return std::nullopt;
    for (const QByteArray &line : bytes.chopped(1).split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // The tagged shapes are tried first. A line of three fields that fits none of them is
        // taken as a plain login of consumer key, token and secret.
        if (f.size() == 5 && f[0] == "mastodon-app" && isField(f[1]) && isField(f[2]) && isScopeList(f[3]) &&
            isAddressList(f[4])) {
            QStringList redirects;
            for (const QByteArray &address : f[4].split(','))
                redirects.append(QUrl::fromPercentEncoding(address));
            contents.mastodonApps.append(
                {QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), listOf(f[3]), redirects});
        } else if (f.size() == 4 && f[0] == "mastodon-token" && isField(f[1]) && isField(f[2]) &&
                   isScopeList(f[3])) {
            contents.mastodonTokens.append(
                {QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), listOf(f[3])});
        } else if (f.size() == 5 && f[0] == "oauth2-access" && isField(f[1]) && isField(f[2]) &&
                   isScopeList(f[3], true) && secondsOf(f[4])) {
            contents.oauth2Access.append(
                {QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), listOf(f[3]), *secondsOf(f[4])});
        } else if (f.size() == 4 && f[0] == "oauth2-refresh" && isField(f[1]) && isField(f[2]) &&
                   isScopeList(f[3], true)) {
            contents.oauth2Refresh.append(
                {QString::fromLatin1(f[1]), QString::fromLatin1(f[2]), listOf(f[3])});
        } else if (f.size() == 3 && isField(f[0]) && isField(f[1]) && isField(f[2])) {
            contents.logins.append(
                {QString::fromLatin1(f[0]), QString::fromLatin1(f[1]), QString::fromLatin1(f[2])});
        } else {
            return std::nullopt;
        }
    }
    return contents;
}

// Kinds are written in a fixed order. parse accepts lines of each kind in any order, so only the
// order within each kind is kept through a write and a read.
QByteArray format(const Contents &contents)
{
    QByteArray bytes;
    for (const Login &l : contents.logins)
        bytes += l.consumerKey.toLatin1() + ' ' + l.token.toLatin1() + ' ' + l.secret.toLatin1() + '\n';
    for (const MastodonApp &a : contents.mastodonApps) {
        QByteArrayList redirects;
        for (const QString &address : a.redirectUris)
            redirects.append(QUrl::toPercentEncoding(address));
        bytes += "mastodon-app " + a.clientId.toLatin1() + ' ' + a.secret.toLatin1() + ' ' +
                 fieldOf(a.scopes) + ' ' + redirects.join(',') + '\n';
    }
    for (const MastodonToken &t : contents.mastodonTokens)
        bytes += "mastodon-token " + t.token.toLatin1() + ' ' + t.clientId.toLatin1() + ' ' +
                 fieldOf(t.scopes) + '\n';
    for (const OAuth2Token &t : contents.oauth2Access)
        bytes += "oauth2-access " + t.token.toLatin1() + ' ' + t.clientId.toLatin1() + ' ' +
                 fieldOf(t.scopes) + ' ' + QByteArray::number(t.expiresAt) + '\n';
    for (const OAuth2Token &t : contents.oauth2Refresh)
        bytes += "oauth2-refresh " + t.token.toLatin1() + ' ' + t.clientId.toLatin1() + ' ' +
                 fieldOf(t.scopes) + '\n';
    return bytes;
}

std::optional<Contents> read(const QString &path, QString *error)
{
    // Opened once without following a link, and checked on that descriptor: what the path named a moment
    // earlier does not count.
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes a symbolic link at the path fail with ELOOP. O_NONBLOCK keeps the open from
    // waiting on a FIFO, which fstat then refuses as not a regular file.
    const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // No file means no logins yet, so an empty Contents is returned rather than an error.
        if (errno == ENOENT)
            return Contents();
        *error = failure("Cannot open", path,
                         errno == ELOOP ? QStringLiteral("it is a symbolic link, which is not followed")
                                        : systemError(errno));
        return std::nullopt;
    }
    std::optional<Contents> logins;
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        *error = failure("Cannot open", path, systemError(errno));
    } else if (!S_ISREG(status.st_mode)) {
        *error = failure("Cannot open", path, QStringLiteral("it is not a regular file"));
    } else if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        // Others who may read it could sign as any of its logins; others who may write it could plant one.
        *error = failure("Cannot use", path,
                         QStringLiteral("it must belong to you and be readable and writable by you alone "
                                        "(chmod 600)"));
    } else {
        // One byte more than allowed is requested, so that a full buffer shows the file is too
        // large without reading any further.
        QByteArray bytes(MaxBytes + 1, Qt::Uninitialized);
        qsizetype done = 0;
        int readError = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            // A read interrupted by a signal is retried.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = errno;
            // n == 0 is end of file. The loop also stops once the buffer is full.
            if (n <= 0)
                break;
            done += n;
        }
        if (readError != 0)
            *error = failure("Cannot read", path, systemError(readError));
        else if (done > MaxBytes)
            *error = failure("Cannot use", path, QStringLiteral("it is larger than 1 MiB"));
        else if (!(logins = parse(bytes.left(done))))
            *error = failure("Cannot use", path,
                             QStringLiteral("it does not hold one login per line; remove it to start anew"));
    }
    // Reached on every path after a successful open. logins stays nullopt on each error branch.
    close(fd);
    return logins;
}

bool write(const QString &path, const Contents &logins, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // mkstemp fills in the six X characters and creates the file exclusively. It sits in the same
    // folder as the path, so the rename stays on one filesystem.
    QByteArray temporary = name + ".XXXXXX";
    const int fd = mkstemp(temporary.data()); // mode 0600
    if (fd < 0) {
        *error = failure("Cannot write", path, systemError(errno));
        return false;
    }
    const QByteArray bytes = format(logins);
    qsizetype done = 0;
    int writeError = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 is treated as EIO, so the loop cannot spin without progress.
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += n;
    }
    // The data is synced before the rename, so that after a crash the path holds either the old
    // file or the full new one.
    if (writeError == 0 && fsync(fd) != 0)
        writeError = errno;
    // An error from close counts as well, but only when nothing failed earlier.
    if (close(fd) != 0 && writeError == 0)
        writeError = errno;
    // The rename replaces whatever stands at the path, a link included, and never writes through it.
    if (writeError == 0 && rename(temporary.constData(), name.constData()) != 0)
        writeError = errno;
    if (writeError != 0) {
        // On any failure the temporary file is removed. The rename did not happen, so the old file
        // stays as it was.
        unlink(temporary.constData());
        *error = failure("Cannot write", path, systemError(writeError));
        return false;
    }
    // Syncs the folder so that the rename itself is kept. A failure here is ignored, since the new
    // file already stands at the path.
    if (const int dirFd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace LoginsFile
