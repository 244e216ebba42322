#include "CredentialStore.h"

#include "AppData.h"
#include "DataProtection.h"
#include "PrivateFile.h"
#include "ReplyText.h"
#include "SealedText.h"
#include "UserFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringEncoder>

#include <cerrno>

// Messages name paths and reasons only: never the token, the secret, or the file's content.
Q_LOGGING_CATEGORY(lcCredentials, "vaziv.credentials", QtInfoMsg)

QString SettingsFolder;

namespace {

const QString settingsFileName = QStringLiteral("twitsettings");

QString settingsFolderOf(const QString &appDataFolder)
{
    // A folder named for Vaziv alone stands in for the one in the configuration folder.
    if (!qEnvironmentVariable("VAZIV_CONFIG_DIR").startsWith(u'/'))
        return appDataFolder + QStringLiteral("/Vaziv/");
    return Vaziv::vazivConfigFolder() + u'/';
}

// A login is two short lines; anything larger is not one, and reading it whole could take the start-up down.
constexpr qint64 maxFileSize = 64 * 1024;

QString systemError(int error)
{
    return Vaziv::systemErrorText(error);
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
    if (!Vaziv::looksSealed(line)) {
        login.tokenSecret = line;
        return login;
    }
    const std::optional<QByteArray> form = Vaziv::protectedFormOf(line);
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
    if (!Vaziv::looksSealed(line))
        return line;
    const std::optional<QByteArray> form = Vaziv::protectedFormOf(line);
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
    return Vaziv::sealText(secret, errorString);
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

// Only a regular file of the user's own is read, and never through a link (PrivateFile).
FileRead readSettingsFile(const QString &path)
{
    Vaziv::PrivateFile file(QFile::encodeName(path), maxFileSize);
    switch (file.state()) {
    case Vaziv::PrivateFile::State::Missing:
    case Vaziv::PrivateFile::State::Folder:
        return {};
    case Vaziv::PrivateFile::State::Open:
        break;
    default:
        if (file.state() == Vaziv::PrivateFile::State::Link && file.linkToNothing())
            return {}; // a link to nothing is no file
        return {{}, fileError("Cannot open file", path, file.reason())};
    }
    FileRead result;
    result.bytes = file.readAll();
    if (!result.bytes)
        result.error = fileError(file.state() == Vaziv::PrivateFile::State::Failed ? "Cannot read file"
                                                                                   : "Cannot open file",
                                 path, file.reason());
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
        !Vaziv::looksSealed(SplitLines(DecodeText(*read.bytes)).value(1))) {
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
    // Written in full beside the old file and renamed over it, which replaces a link planted here rather
    // than writing through it to a file elsewhere, such as the user's shell profile.
    const Vaziv::PrivateFile::WriteResult written = Vaziv::PrivateFile::write(QFile::encodeName(path), bytes);
    if (!written)
        return fail(fileError(written.failed == Vaziv::PrivateFile::Step::Create ? "Cannot create file"
                                                                                 : "Cannot write file",
                              path, systemError(written.error)));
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
