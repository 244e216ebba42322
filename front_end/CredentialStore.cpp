#include "CredentialStore.h"

#include "AppData.h"
#include "DataProtection.h"
#include "ReplyText.h"
#include "UserFolder.h"

#include <QDir>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Messages name paths and reasons only: never the token, the secret, or the file's content.
Q_LOGGING_CATEGORY(lcCredentials, "vaziv.credentials", QtInfoMsg)

QString SettingsFolder;

namespace {

const QString settingsFileName = QStringLiteral("twitsettings");
constexpr QFile::Permissions userAlone = QFile::ReadOwner | QFile::WriteOwner;

QString settingsFolderOf(const QString &appDataFolder)
{
    return appDataFolder + QStringLiteral("/Vaziv/");
}

// A login is two short lines; anything larger is not one, and reading it whole could take the start-up down.
constexpr qint64 maxFileSize = 64 * 1024;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray folderPathOf(const QString &settingsFolder)
{
    return QFile::encodeName(QDir::cleanPath(settingsFolder));
}

QString fileError(const char *what, const QString &path, const QString &reason)
{
    return QStringLiteral("%1 \"%2\". %3")
        .arg(QLatin1StringView(what), QDir::toNativeSeparators(path), reason);
}

// The protected bytes of a second line in protected form: "{", strict base64, "}".
std::optional<QByteArray> protectedBytesOf(const QString &line)
{
    if (line.size() < 2 || !line.startsWith(u'{') || !line.endsWith(u'}'))
        return std::nullopt;
    const QStringView inner = QStringView(line).sliced(1, line.size() - 2);
    for (const QChar c : inner) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(
        inner.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

} // namespace

QString AppDataFolder()
{
    return Vaziv::userConfigHome();
}

StoredLogin DecodeSettings(const QByteArray &bytes)
{
    const QStringList lines = SplitLines(DecodeText(bytes));
    if (lines.size() != 2)
        return {};
    StoredLogin login;
    login.token = lines.at(0);
    const QString &line = lines.at(1);
    if (!line.startsWith(u'{')) {
        login.tokenSecret = line;
        return login;
    }
    const std::optional<QByteArray> form = protectedBytesOf(line);
    if (!form) {
        login.secretProblem = QStringLiteral("The saved token secret is damaged.");
        return login;
    }
    if (Vaziv::protectionKeyOf(*form) == Vaziv::ProtectionKey::SecretService) {
        login.sealedSecret = *form;
        return login;
    }
    QString reason;
    if (const std::optional<QByteArray> plain = Vaziv::unprotectData(*form, &reason))
        login.tokenSecret = QString::fromUtf8(*plain);
    else
        login.secretProblem = reason;
    return login;
}

QString SecretFromLine(const QString &line)
{
    if (!line.startsWith(u'{'))
        return line;
    const std::optional<QByteArray> form = protectedBytesOf(line);
    if (!form)
        return {};
    QString reason;
    const std::optional<QByteArray> plain = Vaziv::unprotectData(*form, &reason);
    if (!plain) {
        qCInfo(lcCredentials) << "The stored token secret cannot be unprotected:" << reason;
        return {};
    }
    return QString::fromUtf8(*plain);
}

std::optional<QString> ProtectSecret(const QString &secret, QString *errorString)
{
    const std::optional<QByteArray> form = Vaziv::protectData(secret.toUtf8(), errorString);
    if (!form)
        return std::nullopt;
    return u'{' + QString::fromLatin1(form->toBase64(QByteArray::Base64Encoding)) + u'}';
}

QByteArray EncodeSettings(const QString &token, const QString &secretLine)
{
    QStringEncoder encoder(QStringConverter::System);
    return encoder(token + QStringLiteral("\r\n") + secretLine + QStringLiteral("\r\n"));
}

namespace {

// What readSettingsFile() found: the bytes of the file, or nothing with `error` empty (no file), or an error.
struct FileRead
{
    std::optional<QByteArray> bytes;
    QString error;
};

// Opened once, without following a link and without blocking on a pipe, and checked on that very descriptor:
// whatever the path named a moment earlier does not count. Only a regular file of the user's own is read.
FileRead readSettingsFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return {};
        if (error == ELOOP) {
            struct stat target = {};
            if (stat(name.constData(), &target) != 0 && errno == ENOENT)
                return {}; // a link to nothing is no file
            return {{},
                    fileError("Cannot open file", path,
                              QStringLiteral("It is a symbolic link, which is not followed."))};
        }
        return {{}, fileError("Cannot open file", path, systemError(error))};
    }
    FileRead result;
    struct stat status = {};
    if (fstat(fd, &status) != 0) {
        result.error = fileError("Cannot open file", path, systemError(errno));
    } else if (S_ISDIR(status.st_mode)) {
        // no file
    } else if (!S_ISREG(status.st_mode)) {
        result.error = fileError("Cannot open file", path, QStringLiteral("It is not a regular file."));
    } else if (status.st_uid != geteuid()) {
        result.error = fileError("Cannot open file", path, QStringLiteral("It belongs to another user."));
    } else if (status.st_size > maxFileSize) {
        result.error = fileError("Cannot open file", path, QStringLiteral("It is larger than 64 KiB."));
    } else {
        // One byte more than allowed tells a file that grew since fstat().
        QByteArray bytes(maxFileSize + 1, Qt::Uninitialized);
        qsizetype done = 0;
        int error = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            if (n <= 0)
                break;
            done += n;
        }
        if (error != 0)
            result.error = fileError("Cannot read file", path, systemError(error));
        else if (done > maxFileSize)
            result.error = fileError("Cannot open file", path, QStringLiteral("It is larger than 64 KiB."));
        else
            result.bytes = bytes.left(done);
    }
    close(fd);
    return result;
}

} // namespace

StoredLogin LoadSettings()
{
    SettingsFolder = settingsFolderOf(AppDataFolder());
    if (const int error = Vaziv::makeFolderForUserAlone(folderPathOf(SettingsFolder)); error == EPERM) {
        // Another user who may write in the folder could plant a login of theirs, or a link.
        return {{}, {}, Vaziv::userFolderError(QDir::cleanPath(SettingsFolder), error)};
    } else if (error != 0) {
        qCInfo(lcCredentials) << "Cannot create the settings folder" << SettingsFolder << systemError(error);
    }

    const QString path = SettingsFolder + settingsFileName;
    const FileRead read = readSettingsFile(path);
    if (!read.bytes)
        return {{}, {}, read.error};
    StoredLogin login = DecodeSettings(*read.bytes);
    // A secret in plain form is sealed the first time it is read, so it does not stay readable on disk.
    if (!login.token.isEmpty() && !login.tokenSecret.isEmpty() &&
        !SplitLines(DecodeText(*read.bytes)).value(1).startsWith(u'{')) {
        QString reason;
        if (!WriteSettings(login.token, login.tokenSecret, &reason))
            qCInfo(lcCredentials).noquote() << "The token secret stays in plain form:" << reason;
    }
    return login;
}

bool WriteSettings(const QString &token, const QString &tokenSecret, QString *errorString)
{
    const auto fail = [errorString](const QString &reason) {
        qCWarning(lcCredentials).noquote() << "The credentials were not stored:" << reason;
        if (errorString)
            *errorString = reason;
        return false;
    };
    if (SettingsFolder.isEmpty())
        SettingsFolder = settingsFolderOf(AppDataFolder());
    const QString path = SettingsFolder + settingsFileName;

    if (token.contains(u'\r') || token.contains(u'\n') || token.contains(QChar(u'\0')))
        return fail(QStringLiteral("The access token holds a line break or NUL and cannot be stored."));
    // What is stored must read back as it was, or the login is lost at the next start without a word. The
    // secret is sealed as UTF-8, which cannot carry an unpaired surrogate.
    if (QString::fromUtf8(tokenSecret.toUtf8()) != tokenSecret)
        return fail(QStringLiteral("The token secret holds text that cannot be stored."));
    QString reason;
    const std::optional<QString> secretLine = ProtectSecret(tokenSecret, &reason);
    if (!secretLine)
        return fail(QStringLiteral("The token secret cannot be protected. %1").arg(reason));
    const QByteArray bytes = EncodeSettings(token, *secretLine);
    // A first character that reads as a byte-order mark, or one the locale's encoding cannot hold, would
    // change the token on its way through the file.
    if (SplitLines(DecodeText(bytes)) != QStringList{token, *secretLine})
        return fail(QStringLiteral("The access token holds text that cannot be stored."));

    if (const int error = Vaziv::makeFolderForUserAlone(folderPathOf(SettingsFolder)); error == EPERM)
        return fail(Vaziv::userFolderError(QDir::cleanPath(SettingsFolder), error));
    // QSaveFile writes to the target of a link: one planted here would have the login replace a file
    // elsewhere, such as the user's shell profile. The link itself is replaced instead.
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(name.constData(), &status) == 0 && S_ISLNK(status.st_mode) && unlink(name.constData()) != 0)
        return fail(fileError("Cannot replace file", path, systemError(errno)));
    QSaveFile file(path);
    // Unbuffered, so that a short write (a full disk) shows in write()'s count: Qt 6.4 commits a file whose
    // buffered bytes failed to reach the disk at commit() and reports success, which would truncate the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(fileError("Cannot create file", path, file.errorString()));
    // Before the first byte, so no version of the file is ever readable by others (Qt takes over the
    // permissions of a file it replaces).
    if (!file.setPermissions(userAlone)) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(fileError("Cannot protect file", path, why));
    }
    // A short write carries no error of its own; writing on until a write fails brings out the reason.
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString why = file.errorString();
            file.cancelWriting();
            return fail(fileError("Cannot write file", path, why));
        }
        done += written;
    }
    if (!file.commit())
        return fail(fileError("Cannot write file", path, file.errorString()));
    return true;
}

namespace {

QString settingsFilePath()
{
    if (SettingsFolder.isEmpty())
        SettingsFolder = settingsFolderOf(AppDataFolder());
    return SettingsFolder + settingsFileName;
}

} // namespace

bool StoredLoginExists()
{
    return QFileInfo(settingsFilePath()).isFile();
}

bool RemoveSettings(QString *errorString)
{
    const QString path = settingsFilePath();
    QFile file(path);
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return true;
    if (file.remove())
        return true;
    const QString reason = fileError("Cannot remove file", path, file.errorString());
    qCWarning(lcCredentials).noquote() << reason;
    if (errorString)
        *errorString = reason;
    return false;
}
