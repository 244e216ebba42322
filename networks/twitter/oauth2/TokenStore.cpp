/*
 * Keeps one OAuth 2.0 login in a single file: read() unseals it and rebuilds Tokens, write() seals
 * the whole pair as compact JSON, and remove() deletes the file. All file access goes through
 * PrivateFile. An empty path, for a user with no settings folder, makes read() find nothing,
 * write() fail and remove() succeed.
 */
#include "TokenStore.h"

#include "AppData.h"
#include "DataProtection.h"
#include "PrivateFile.h"
#include "SealedText.h"
#include "UserFolder.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

namespace Vaziv::OAuth2 {
namespace {

// The most bytes read from the store; the limit is handed to PrivateFile.
constexpr qint64 MaxStoreBytes = 64 * 1024;

} // namespace

bool Tokens::expiring(qint64 now) const
{
    // Example: with expiresAt 1000, now 880 is already expiring (880 + 120 >= 1000), while now 879
    // is not; an expiresAt of 0 never expires.
    return expiresAt > 0 && now + 120 >= expiresAt;
}

QString TokenStore::defaultPath()
{
    // No settings folder gives an empty path, which every method treats as having no store.
    const QString home = userConfigHome();
    if (home.isEmpty())
        return {};
    return home + QStringLiteral("/Vaziv/twitter-oauth2");
}

TokenStore::TokenStore(QString path)
    : filePath(std::move(path))
{}

std::optional<Tokens> TokenStore::read(QString *error) const
{
    if (error)
        error->clear();
    if (filePath.isEmpty())
        return std::nullopt;
    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("The login in %1 cannot be used: %2").arg(filePath, why);
        return std::nullopt;
    };
    PrivateFile file(QFile::encodeName(filePath), MaxStoreBytes);
    // A missing file, or a link that points at nothing, is simply no login and not an error.
    if (file.state() == PrivateFile::State::Missing ||
        (file.state() == PrivateFile::State::Link && file.linkToNothing()))
        return std::nullopt;
    if (file.state() != PrivateFile::State::Open)
        return fail(file.reason());
    const std::optional<QByteArray> bytes = file.readAll();
    if (!bytes)
        return fail(file.reason());
    // The newline that write() appends is trimmed off here before unsealing.
    const std::optional<QByteArray> sealed = protectedFormOf(QString::fromLatin1(bytes->trimmed()));
    if (!sealed)
        return fail(QStringLiteral("it is damaged."));
    QString reason;
    const std::optional<QByteArray> plain = unprotectData(*sealed, &reason);
    if (!plain)
        return fail(reason);
    // Text that is not a JSON object reads as empty, with no access token, and so is reported as
    // damaged.
    const QJsonObject o = QJsonDocument::fromJson(*plain).object();
    Tokens tokens;
    tokens.clientId = o.value(u"client_id").toString();
    tokens.accessToken = o.value(u"access_token").toString();
    tokens.refreshToken = o.value(u"refresh_token").toString();
    // Kept as a JSON number (a double), as write() stores it.
    tokens.expiresAt = qint64(o.value(u"expires_at").toDouble());
    tokens.scope = o.value(u"scope").toString();
    tokens.username = o.value(u"username").toString();
    // Only the access token is required; the other fields may be empty.
    if (!tokens.usable())
        return fail(QStringLiteral("it is damaged."));
    return tokens;
}

bool TokenStore::write(const Tokens &tokens, QString *error) const
{
    if (filePath.isEmpty()) {
        if (error)
            *error = QStringLiteral("There is no settings folder to keep the login in.");
        return false;
    }
    const QString folder = QFileInfo(filePath).absolutePath();
    // A nonzero result is the system error the folder gave, turned into a sentence.
    if (const int e = makeFolderForUserAlone(QFile::encodeName(folder))) {
        if (error)
            *error = userFolderError(folder, e);
        return false;
    }
    const QJsonObject o{{QStringLiteral("client_id"), tokens.clientId},
                        {QStringLiteral("access_token"), tokens.accessToken},
                        {QStringLiteral("refresh_token"), tokens.refreshToken},
                        {QStringLiteral("expires_at"), double(tokens.expiresAt)},
                        {QStringLiteral("scope"), tokens.scope},
                        {QStringLiteral("username"), tokens.username}};
    QString reason;
    const std::optional<QByteArray> sealed =
        protectData(QJsonDocument(o).toJson(QJsonDocument::Compact), &reason);
    // When sealing fails, nothing is written, and the old file stays as it was.
    if (!sealed) {
        if (error)
            *error = QStringLiteral("The login cannot be sealed: %1").arg(reason);
        return false;
    }
    const QByteArray bytes = sealedText(*sealed).toLatin1() + '\n';
    const PrivateFile::WriteResult written = PrivateFile::write(QFile::encodeName(filePath), bytes);
    if (!written) {
        if (error)
            *error = QStringLiteral("The login cannot be written to %1: %2")
                         .arg(filePath, systemErrorText(written.error));
        return false;
    }
    return true;
}

bool TokenStore::remove(QString *error) const
{
    if (filePath.isEmpty())
        return true;
    // True also when the file was already gone.
    if (QFile::remove(filePath) || !QFileInfo::exists(filePath))
        return true;
    if (error)
        *error = QStringLiteral("The login in %1 cannot be removed.").arg(filePath);
    return false;
}

} // namespace Vaziv::OAuth2
