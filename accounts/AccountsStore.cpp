/*
 * Keeps the accounts and app registrations in a JSON file for the user alone, with every secret
 * held sealed in memory and in the file. Reading goes through PrivateFile and decodeAccounts,
 * which checks strictly. Any failure falls back to a list holding only the service's row, with
 * `error` set and sometimes `damaged`. Writers go through updateAccounts or RowSecrets: each takes
 * the file's lock, reads the file again, applies its change and writes through saveAccounts, which
 * first renames a damaged file aside. changeLocked must only run with the lock held; RowSecrets
 * keeps it from lockAndRead until writeAndUnlock.
 */
#include "AccountsStore.h"

#include "AppData.h"
#include "DataProtection.h"
#include "FileLock.h"
#include "PrivateFile.h"
#include "UserFolder.h"

#include <QDir>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSet>

// Paths and reasons only: never a token, a client secret or the file's content.
Q_LOGGING_CATEGORY(lcAccounts, "vaziv.accounts", QtInfoMsg)

namespace Vaziv::Accounts {
namespace {

// Both fields empty means no usable file stood there and nothing went wrong, which loadAccounts
// answers with the service's row alone.
struct PrivateRead
{
    std::optional<QByteArray> bytes; // nullopt when there is no file or on error
    QString error;                   // why the file that is there cannot be used; empty when none is there
};

// For example ("Cannot open file", "dir/accounts", "Why.") gives `Cannot open file "dir/accounts".
// Why.`, with the path in native separators.
QString fileError(const char *what, const QString &path, const QString &reason)
{
    return QStringLiteral("%1 \"%2\". %3")
        .arg(QLatin1StringView(what), QDir::toNativeSeparators(path), reason);
}

// No file, a link to nothing or a folder in its place is no error: the service's login alone is listed.
PrivateRead readPrivateFile(const QString &path, qint64 maxBytes)
{
    // Whoever owns the folder could plant accounts of theirs, or swap the file at any moment.
    const QString folder = QDir::cleanPath(QFileInfo(path).path());
    // Only EPERM from the folder check refuses the read; any other result lets the open go on,
    // where a missing file then reads as none.
    if (const int error = checkFolderOfUser(QFile::encodeName(folder)); error == EPERM)
        return {{}, userFolderError(folder, error)};
    // The size bound goes to PrivateFile with the path, and its state then picks one of the cases
    // below.
    PrivateFile file(QFile::encodeName(path), maxBytes);
    switch (file.state()) {
    case PrivateFile::State::Missing:
    case PrivateFile::State::Folder:
        return {};
    case PrivateFile::State::Link:
        // A dangling link counts as no file; a link with a target breaks out to the error below,
        // so the file is never read through a link.
        if (file.linkToNothing())
            return {};
        break;
    case PrivateFile::State::Open:
        // A failed readAll also breaks out, and the error below then carries the file's own
        // reason.
        if (std::optional<QByteArray> bytes = file.readAll())
            return {std::move(bytes), {}};
        break;
    default:
        break;
    }
    // The message says "read" only for the Failed state and "open" for every other state,
    // including a link with a target and states the switch does not name.
    return {{},
            fileError(file.state() == PrivateFile::State::Failed ? "Cannot read file" : "Cannot open file",
                      path, file.reason())};
}

// The folder step runs before the write, and a nonzero result stops it with a message naming the
// folder rather than the file.
QString writePrivateFile(const QString &path, const QByteArray &bytes)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).path());
    if (const int error = makeFolderForUserAlone(QFile::encodeName(folder)); error != 0)
        return userFolderError(folder, error);
    const PrivateFile::WriteResult written = PrivateFile::write(QFile::encodeName(path), bytes);
    // The failed step picks the wording: Create gives "Cannot create file", and any other step
    // gives "Cannot write file", followed by the system's text for the error number.
    if (!written)
        return fileError(written.failed == PrivateFile::Step::Create ? "Cannot create file"
                                                                     : "Cannot write file",
                         path, systemErrorText(written.error));
    return {};
}

// More than anyone posts to at once; a bound on what a damaged or hostile file can make the window list.
constexpr qsizetype MaxAccounts = 64;
// Both bounds are checked in decodeAccounts before any entry is read, so at most 64 of each are
// ever walked.
constexpr qsizetype MaxApps = 64;

// kind and id are both ServiceId, as decodeAccounts demands of this row. chosen keeps Account's
// default of true, and the row has no values or secrets.
Account serviceRow()
{
    Account row;
    row.kind = ServiceId;
    row.id = ServiceId;
    row.name = ServiceName;
    return row;
}

AccountList serviceOnly()
{
    AccountList list;
    list.accounts.append(serviceRow());
    return list;
}

// The row list matches serviceOnly(). `damaged` makes the next saveAccounts set the file aside,
// and `error` names the file and the reason.
AccountList unusable(const QString &why)
{
    AccountList list = serviceOnly();
    list.damaged = true;
    list.error =
        QStringLiteral("The accounts file \"%1\" cannot be read (%2); only the Twitter login is used.")
            .arg(accountsFilePath(), why);
    return list;
}

// The credential file's protected form: "{", strict base64, "}".
std::optional<QByteArray> sealedFrom(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // At least three characters, so the part between the braces is never empty: "{}" is refused
    // here.
    if (text.size() < 3 || !text.startsWith(u'{') || !text.endsWith(u'}'))
        return std::nullopt;
    const QStringView inner = QStringView(text).sliced(1, text.size() - 2);
    // Each character must be ASCII, so toLatin1 hands every one to the decoder as its own byte.
    for (const QChar c : inner)
        if (c.unicode() > 0x7F)
            return std::nullopt;
    // With AbortOnBase64DecodingErrors, any stray character fails the whole value instead of being
    // skipped; for example, "{QUJD}" decodes to the three bytes "ABC".
    auto decoded = QByteArray::fromBase64Encoding(
        inner.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Empty bytes are refused as well, so every secret that is accepted holds at least one byte.
    if (!decoded || (*decoded).isEmpty())
        return std::nullopt;
    return std::move(*decoded);
}

// Inverse of sealedFrom for non-empty bytes; empty bytes would give "{}", which sealedFrom
// refuses.
QString sealedText(const QByteArray &sealed)
{
    return u'{' + QString::fromLatin1(sealed.toBase64(QByteArray::Base64Encoding)) + u'}';
}

// A missing key gives an undefined value, which fails isString. An empty string passes only with
// mayBeEmpty, which no caller in this file sets.
bool isText(const QJsonObject &object, QLatin1StringView key, bool mayBeEmpty = false)
{
    const QJsonValue v = object.value(key);
    return v.isString() && (mayBeEmpty || !v.toString().isEmpty());
}

} // namespace

// Returns the first match; decodeAccounts keeps ids unique, so there is at most one. The pointer
// stays valid only until `accounts` changes.
Account *AccountList::find(const QString &id)
{
    for (Account &a : accounts)
        if (a.id == id)
            return &a;
    return nullptr;
}

const Account *AccountList::find(const QString &id) const
{
    for (const Account &a : accounts)
        if (a.id == id)
            return &a;
    return nullptr;
}

const App *AccountList::app(const QString &kind, const QString &server) const
{
    for (const App &a : apps)
        if (a.kind == kind && a.server == server)
            return &a;
    return nullptr;
}

// An empty list gives false, as does a list holding only the service's row.
bool AccountList::hasOtherAccounts() const
{
    for (const Account &a : accounts)
        if (!a.isService())
            return true;
    return false;
}

// The lock and the ".damaged" copy are both derived from this path, so all three stay in one
// folder.
QString accountsFilePath()
{
    return Vaziv::userConfigHome() + QStringLiteral("/Vaziv/accounts");
}

// Every check returns unusable() at once, so one bad entry discards the whole file rather than
// only that entry.
AccountList decodeAccounts(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return unusable(QStringLiteral("it is not a JSON object"));
    const QJsonObject root = doc.object();
    const QJsonValue accountsValue = root.value(QLatin1StringView("accounts"));
    const QJsonValue appsValue = root.value(QLatin1StringView("apps"));
    // "accounts" must be an array; "apps" may be absent, but if it is there it must be an array.
    if (!accountsValue.isArray() || !(appsValue.isUndefined() || appsValue.isArray()))
        return unusable(QStringLiteral("it holds no list of accounts"));
    const QJsonArray accounts = accountsValue.toArray();
    // An absent "apps" turns into an empty array here, so its loop below does nothing.
    const QJsonArray apps = appsValue.toArray();
    if (accounts.size() > MaxAccounts || apps.size() > MaxApps)
        return unusable(QStringLiteral("it lists too many accounts"));

    AccountList list;
    QSet<QString> ids;
    for (const QJsonValue &entry : accounts) {
        // A non-object entry becomes an empty object, which the isObject test in the same
        // condition then rejects.
        const QJsonObject o = entry.toObject();
        if (!entry.isObject() || !isText(o, QLatin1StringView("kind")) ||
            !isText(o, QLatin1StringView("id")) || !isText(o, QLatin1StringView("name")) ||
            !o.value(QLatin1StringView("chosen")).isBool())
            return unusable(QStringLiteral("an account lacks its kind, id, name or check"));
        const QJsonValue values = o.value(QLatin1StringView("values"));
        const QJsonValue secrets = o.value(QLatin1StringView("secrets"));
        if (!(values.isUndefined() || values.isObject()) || !(secrets.isUndefined() || secrets.isObject()))
            return unusable(QStringLiteral("an account's values are malformed"));
        Account account;
        account.kind = o.value(QLatin1StringView("kind")).toString();
        account.id = o.value(QLatin1StringView("id")).toString();
        account.name = o.value(QLatin1StringView("name")).toString();
        account.chosen = o.value(QLatin1StringView("chosen")).toBool();
        account.values = values.toObject();
        // Checked against the rows already accepted, so the second row with a given id is what
        // voids the file.
        if (ids.contains(account.id))
            return unusable(QStringLiteral("an account is listed twice"));
        // Either both id and kind are ServiceId or neither is; kind "twitter" with id "x" voids
        // the file.
        if ((account.id == ServiceId) != (account.kind == ServiceId))
            return unusable(QStringLiteral("the Twitter row is malformed"));
        const QJsonObject sealed = secrets.toObject();
        for (auto it = sealed.begin(); it != sealed.end(); ++it) {
            const std::optional<QByteArray> form = sealedFrom(it.value());
            if (!form)
                return unusable(QStringLiteral("a secret is not in its sealed form"));
            account.secrets.insert(it.key(), *form);
        }
        // The service row's secrets were still checked above before being dropped, so a malformed
        // one there voids the file too.
        if (account.isService()) {
            // Nothing of the service's login is kept here: that is the credential file's.
            account.name = ServiceName;
            account.values = {};
            account.secrets.clear();
        }
        ids.insert(account.id);
        list.accounts.append(account);
    }
    for (const QJsonValue &entry : apps) {
        const QJsonObject o = entry.toObject();
        if (!entry.isObject() || !isText(o, QLatin1StringView("kind")) ||
            !isText(o, QLatin1StringView("server")) || !isText(o, QLatin1StringView("clientId")))
            return unusable(QStringLiteral("an app registration is malformed"));
        const std::optional<QByteArray> secret = sealedFrom(o.value(QLatin1StringView("clientSecret")));
        if (!secret)
            return unusable(QStringLiteral("an app registration's secret is not in its sealed form"));
        // scopes may be absent or a string; when absent, toString() below yields an empty string.
        if (!(o.value(QLatin1StringView("scopes")).isUndefined() ||
              o.value(QLatin1StringView("scopes")).isString()))
            return unusable(QStringLiteral("an app registration is malformed"));
        list.apps.append(App{o.value(QLatin1StringView("kind")).toString(),
                             o.value(QLatin1StringView("server")).toString(),
                             o.value(QLatin1StringView("clientId")).toString(), *secret,
                             o.value(QLatin1StringView("scopes")).toString()});
    }
    // This keeps the service's row in every list, once: first when it was missing, and wherever
    // the file put it otherwise.
    if (!list.find(ServiceId))
        list.accounts.prepend(serviceRow());
    return list;
}

// Empty values and secrets are left out, as is "apps" when empty, matching what decodeAccounts
// treats as optional. scopes is always written, even when empty.
QByteArray encodeAccounts(const AccountList &list)
{
    QJsonArray accounts;
    for (const Account &a : list.accounts) {
        QJsonObject o{{QStringLiteral("kind"), a.kind},
                      {QStringLiteral("id"), a.id},
                      {QStringLiteral("name"), a.name},
                      {QStringLiteral("chosen"), a.chosen}};
        if (!a.values.isEmpty())
            o.insert(QStringLiteral("values"), a.values);
        if (!a.secrets.isEmpty()) {
            QJsonObject secrets;
            for (auto it = a.secrets.cbegin(); it != a.secrets.cend(); ++it)
                secrets.insert(it.key(), sealedText(it.value()));
            o.insert(QStringLiteral("secrets"), secrets);
        }
        accounts.append(o);
    }
    QJsonObject root{{QStringLiteral("accounts"), accounts}};
    if (!list.apps.isEmpty()) {
        QJsonArray apps;
        for (const App &a : list.apps)
            apps.append(QJsonObject{{QStringLiteral("kind"), a.kind},
                                    {QStringLiteral("server"), a.server},
                                    {QStringLiteral("clientId"), a.clientId},
                                    {QStringLiteral("clientSecret"), sealedText(a.clientSecret)},
                                    {QStringLiteral("scopes"), a.scopes}});
        root.insert(QStringLiteral("apps"), apps);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// When the read fails, `error` is set but `damaged` is not, so saveAccounts does not rename the
// file and changeLocked refuses to write over it. When no file is there, the list holds the
// service's row without an error.
AccountList loadAccounts()
{
    const QString path = accountsFilePath();
    const PrivateRead read = readPrivateFile(path, MaxFileBytes);
    if (!read.error.isEmpty()) {
        qCWarning(lcAccounts).noquote() << read.error;
        AccountList list = serviceOnly();
        list.error = read.error;
        return list;
    }
    if (!read.bytes)
        return serviceOnly();
    AccountList list = decodeAccounts(*read.bytes);
    if (list.damaged)
        qCWarning(lcAccounts).noquote() << list.error;
    return list;
}

QString saveAccounts(const AccountList &list)
{
    const QString path = accountsFilePath();
    // A new list, or one whose read failed without being damaged, writes straight over the path.
    if (list.damaged && QFileInfo::exists(path)) {
        const QString aside = path + QStringLiteral(".damaged");
        // QFile::rename fails when the target exists, so an older aside copy is removed first.
        QFile::remove(aside);
        // If the rename fails, nothing is written, so the damaged file survives as it was.
        if (!QFile::rename(path, aside)) {
            const QString why =
                QStringLiteral("The damaged accounts file \"%1\" cannot be set aside, so it is "
                               "not replaced.")
                    .arg(path);
            qCWarning(lcAccounts).noquote() << why;
            return why;
        }
        qCWarning(lcAccounts).noquote() << "The damaged accounts file is kept as" << aside;
    }
    const QString error = writePrivateFile(path, encodeAccounts(list));
    if (!error.isEmpty())
        qCWarning(lcAccounts).noquote() << "The accounts were not stored:" << error;
    return error;
}

namespace {

// The lock lives beside the file, in its folder of the user's own, which may not be there yet.
bool takeLock(Vaziv::FileLock &lock, QString *why)
{
    // The lock lives in the same folder as the file, so the folder is made before the lock is
    // tried.
    const QString folder = QDir::cleanPath(QFileInfo(accountsFilePath()).path());
    if (const int error = makeFolderForUserAlone(QFile::encodeName(folder)); error != 0) {
        if (why)
            *why = userFolderError(folder, error);
        return false;
    }
    return lock.lock(Vaziv::FileLock::DefaultWaitMs, why);
}

// The one place a writer reads and writes the file while it holds the lock.
QString changeLocked(const std::function<void(AccountList &)> &change, AccountList *now)
{
    // The file is read again under the lock, so `change` sees what other processes have written
    // since this one last read.
    AccountList list = loadAccounts();
    // A damaged file goes on: `change` edits the service-only list, and saveAccounts sets the old
    // file aside.
    if (!list.error.isEmpty() && !list.damaged)
        return QStringLiteral("%1 It is not written, so that nothing in it is lost.").arg(list.error);
    change(list);
    const QString error = saveAccounts(list);
    // After a successful write, the list in memory matches the file, so its damaged flag and error
    // are cleared before it is handed back.
    if (error.isEmpty()) {
        list.damaged = false;
        list.error.clear();
        if (now)
            *now = list;
    }
    return error;
}

} // namespace

// The lock is held through changeLocked's read and write; failing to take it is logged and
// returned without touching the file.
QString updateAccounts(const std::function<void(AccountList &)> &change, AccountList *now)
{
    Vaziv::FileLock lock(accountsFilePath());
    QString why;
    if (!takeLock(lock, &why)) {
        qCWarning(lcAccounts).noquote() << why;
        return why;
    }
    return changeLocked(change, now);
}

// The lock is built here but not taken; lockAndRead takes it.
RowSecrets::RowSecrets(const QString &rowId)
    : id(rowId)
    , lock(std::make_unique<Vaziv::FileLock>(accountsFilePath()))
{}

RowSecrets::~RowSecrets() = default;

std::optional<QMap<QString, QByteArray>> RowSecrets::lockAndRead(QString *why)
{
    if (!takeLock(*lock, why))
        return std::nullopt;
    const AccountList list = loadAccounts();
    // Succeeds only when the row is found and the file read without error, and leaves the lock
    // held for writeAndUnlock.
    if (const Account *row = list.find(id); row && list.error.isEmpty())
        return row->secrets;
    // On any failure the lock is let go again, and `why` tells whether the row was gone or the
    // file unusable.
    lock->unlock();
    if (why)
        *why = list.error.isEmpty() ? QStringLiteral("The account is no longer in the accounts file.")
                                    : list.error;
    return std::nullopt;
}

QString RowSecrets::writeAndUnlock(const std::optional<QMap<QString, QByteArray>> &secrets,
                                   const QStringList &dropValues)
{
    QString error;
    // nullopt, or a lock no longer held, skips the write and only lets go.
    if (secrets && lock->isLocked()) {
        error = changeLocked(
            [&](AccountList &list) {
                // If the row vanished since lockAndRead, nothing changes in the list, yet the file
                // is still written. Given names overwrite same-named secrets, and other secrets
                // are kept.
                if (Account *row = list.find(id)) {
                    for (auto it = secrets->cbegin(); it != secrets->cend(); ++it)
                        row->secrets.insert(it.key(), it.value());
                    for (const QString &name : dropValues)
                        row->values.remove(name);
                }
            },
            nullptr);
    }
    // Unlocks in every case, including after a failed write.
    lock->unlock();
    return error;
}

bool RowSecrets::isLocked() const
{
    return lock->isLocked();
}

// The UTF-8 bytes of `plain` go to protectData; the result is what Account::secrets and
// App::clientSecret hold.
std::optional<QByteArray> seal(const QString &plain, QString *errorString)
{
    return Vaziv::protectData(plain.toUtf8(), errorString);
}

} // namespace Vaziv::Accounts
