#include "CredentialStore.h"

#include "AppData.h"
#include "DataProtection.h"
#include "ReplyText.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStringEncoder>

// Messages name paths and reasons only: never the token, the secret, or the file's content.
Q_LOGGING_CATEGORY(lcCredentials, "vaziv.credentials", QtInfoMsg)

QString SettingsFolder;

namespace {

const QString settingsFileName = QStringLiteral("twitsettings");
constexpr QFile::Permissions userAlone = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions userAloneFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QString settingsFolderOf(const QString &appDataFolder)
{
    return appDataFolder + QStringLiteral("/Vaziv/");
}

// Creates `folder` for the user alone. Missing parents are made as well, for the user alone, as the XDG rules
// ask: on a fresh account even ~/.config may not exist yet, and the credentials could then never be kept.
bool makeFolderForUserAlone(const QString &folder)
{
    const QString path = QDir::cleanPath(folder);
    if (QFileInfo(path).isDir())
        return true;
    QStringList missing;
    for (QString level = path; !level.isEmpty() && !QFileInfo::exists(level);) {
        missing.prepend(level);
        const qsizetype slash = level.lastIndexOf(u'/');
        level = slash > 0 ? level.left(slash) : QString();
    }
    const QDir root;
    for (const QString &level : std::as_const(missing)) {
        if (!root.mkdir(level, userAloneFolder) && !QFileInfo(level).isDir())
            return false;
    }
    return QFileInfo(path).isDir();
}

QString fileError(const char *what, const QString &path, const QString &reason)
{
    return QStringLiteral("%1 \"%2\". %3")
        .arg(QLatin1StringView(what), QDir::toNativeSeparators(path), reason);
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
    return {lines.at(0), SecretFromLine(lines.at(1)), {}};
}

QString SecretFromLine(const QString &line)
{
    if (!line.startsWith(u'{'))
        return line;
    if (line.size() < 2 || !line.endsWith(u'}'))
        return {};
    const QStringView inner = QStringView(line).sliced(1, line.size() - 2);
    for (const QChar c : inner) {
        if (c.unicode() > 0x7F)
            return {};
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        inner.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    QString reason;
    const std::optional<QByteArray> plain = Vaziv::unprotectData(*decoded, &reason);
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

StoredLogin LoadSettings()
{
    SettingsFolder = settingsFolderOf(AppDataFolder());
    if (!makeFolderForUserAlone(SettingsFolder))
        qCInfo(lcCredentials) << "Cannot create the settings folder" << SettingsFolder;

    const QString path = SettingsFolder + settingsFileName;
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return {};
    // A pipe or a device would block the start-up or never end.
    if (!info.isFile())
        return {{}, {}, fileError("Cannot open file", path, QStringLiteral("It is not a regular file."))};

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, {}, fileError("Cannot open file", path, file.errorString())};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, {}, fileError("Cannot read file", path, file.errorString())};
    return DecodeSettings(bytes);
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

    makeFolderForUserAlone(SettingsFolder);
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
