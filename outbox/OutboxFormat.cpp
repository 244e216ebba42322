#include "OutboxFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <array>
#include <cmath>

namespace Vaziv::Outbox {
namespace {

constexpr int FormatVersion = 1;
const QString EntryFormat = QStringLiteral("vaziv-unsent");
const QString DraftFormat = QStringLiteral("vaziv-draft");
// Longer than any account id the networks give (a handle and a server, a DID).
constexpr qsizetype MaxAccountName = 512;
// One account per network account at most; far more than anyone posts to at once.
constexpr qsizetype MaxAccounts = 64;

constexpr std::array StateNames{u"sending", u"sent", u"notSent", u"refused", u"mayHavePosted"};

QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

// A time as timeText() writes it, and only so.
bool readTime(const QJsonValue &value, QDateTime *time)
{
    if (!value.isString())
        return false;
    const QString text = value.toString();
    if (!text.endsWith(u'Z'))
        return false;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid() || timeText(parsed) != text)
        return false;
    *time = parsed.toUTC();
    return true;
}

// Text that went to the file as UTF-8 comes back as it was; anything else did not come from the writer.
bool readText(const QJsonValue &value, QString *text, bool mayBeEmpty)
{
    if (!value.isString())
        return false;
    *text = value.toString();
    // An escaped half of a surrogate pair ("\ud800") is valid JSON but no text: the writer never writes one,
    // and it could not be written back as it was read.
    for (qsizetype i = 0; i < text->size(); ++i) {
        const QChar c = text->at(i);
        if (c.isHighSurrogate() && i + 1 < text->size() && text->at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return mayBeEmpty || !text->isEmpty();
}

bool onlyKeys(const QJsonObject &object, std::initializer_list<QLatin1StringView> allowed)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const QLatin1StringView key : allowed)
            known = known || it.key() == key;
        if (!known)
            return false;
    }
    return true;
}

QJsonObject entryObject(const Entry &entry)
{
    QJsonArray accounts;
    for (const AccountState &account : entry.accounts) {
        QJsonObject a{{QLatin1String("account"), account.account},
                      {QLatin1String("state"), stateName(account.state)}};
        if (account.httpStatus != 0)
            a.insert(QLatin1String("httpStatus"), account.httpStatus);
        if (!account.reason.isEmpty())
            a.insert(QLatin1String("reason"), account.reason);
        accounts.append(a);
    }
    return QJsonObject{{QLatin1String("id"), entry.id},
                       {QLatin1String("text"), entry.text},
                       {QLatin1String("created"), timeText(entry.created)},
                       {QLatin1String("written"), timeText(entry.written)},
                       {QLatin1String("accounts"), accounts}};
}

bool readAccount(const QJsonValue &value, AccountState *account)
{
    if (!value.isObject())
        return false;
    const QJsonObject a = value.toObject();
    if (!onlyKeys(a, {QLatin1StringView("account"), QLatin1StringView("state"),
                      QLatin1StringView("httpStatus"), QLatin1StringView("reason")}))
        return false;
    if (!readText(a.value(QLatin1String("account")), &account->account, false) ||
        account->account.size() > MaxAccountName)
        return false;
    const QJsonValue state = a.value(QLatin1String("state"));
    const std::optional<State> s = state.isString() ? stateFromName(state.toString()) : std::nullopt;
    if (!s)
        return false;
    account->state = *s;
    if (a.contains(QLatin1String("httpStatus"))) {
        const QJsonValue status = a.value(QLatin1String("httpStatus"));
        const double number = status.toDouble(-1);
        if (!status.isDouble() || number < 100 || number > 599 || std::floor(number) != number)
            return false;
        account->httpStatus = int(number);
    }
    if (a.contains(QLatin1String("reason")) &&
        !readText(a.value(QLatin1String("reason")), &account->reason, false))
        return false;
    return true;
}

// The fields an entry and a draft's origin share; `object` holds nothing else besides `extra`.
bool readEntryObject(const QJsonObject &object, Entry *entry,
                     std::initializer_list<QLatin1StringView> extra = {})
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        bool known = key == QLatin1String("id") || key == QLatin1String("text") ||
                     key == QLatin1String("created") || key == QLatin1String("written") ||
                     key == QLatin1String("accounts");
        for (const QLatin1StringView k : extra)
            known = known || key == k;
        if (!known)
            return false;
    }
    const QJsonValue id = object.value(QLatin1String("id"));
    if (!id.isString() || !isEntryId(id.toString()))
        return false;
    entry->id = id.toString();
    if (!readText(object.value(QLatin1String("text")), &entry->text, false) ||
        !readTime(object.value(QLatin1String("created")), &entry->created) ||
        !readTime(object.value(QLatin1String("written")), &entry->written))
        return false;
    const QJsonValue accounts = object.value(QLatin1String("accounts"));
    if (!accounts.isArray() || accounts.toArray().size() > MaxAccounts)
        return false;
    entry->accounts.clear();
    for (const QJsonValue &value : accounts.toArray()) {
        AccountState account;
        if (!readAccount(value, &account))
            return false;
        for (const AccountState &other : std::as_const(entry->accounts)) {
            if (other.account == account.account)
                return false;
        }
        entry->accounts.append(account);
    }
    return true;
}

// The object the bytes hold: strict UTF-8 without a mark, one JSON object, of `format` and our version.
std::optional<QJsonObject> readObject(QByteArrayView bytes, const QString &format, QString *why)
{
    const auto refuse = [why](const QString &reason) -> std::optional<QJsonObject> {
        fail(why, reason);
        return std::nullopt;
    };
    if (bytes.size() > MaxFileBytes)
        return refuse(QStringLiteral("it is larger than 1 MiB"));
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return refuse(QStringLiteral("it begins with a byte-order mark"));
    // Qt's reader would take broken UTF-8 in a string as replacement characters; the writer never
    // writes it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8(bytes);
    if (utf8.hasError())
        return refuse(QStringLiteral("it is not UTF-8 text"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("it is not a JSON object"));
    const QJsonObject object = document.object();
    if (object.value(QLatin1String("format")).toString() != format)
        return refuse(QStringLiteral("it is not a file of this kind"));
    const QJsonValue version = object.value(QLatin1String("version"));
    if (!version.isDouble() || version.toDouble() != FormatVersion)
        return refuse(QStringLiteral("it has a format version this Vaziv does not know"));
    return object;
}

} // namespace

Kind Entry::kind() const
{
    Kind kind = Kind::NotSent;
    for (const AccountState &account : accounts) {
        if (account.state == State::MayHavePosted || account.state == State::Sending)
            return Kind::MayHavePosted;
        if (account.state == State::Refused)
            kind = Kind::Refused;
    }
    return kind;
}

QString Entry::reason() const
{
    const Kind k = kind();
    for (const AccountState &account : accounts) {
        const bool decides = k == Kind::MayHavePosted
                                 ? (account.state == State::MayHavePosted || account.state == State::Sending)
                             : k == Kind::Refused ? account.state == State::Refused
                                                  : account.state == State::NotSent;
        if (decides && !account.reason.isEmpty())
            return account.reason;
    }
    return {};
}

bool Entry::sending() const
{
    for (const AccountState &account : accounts) {
        if (account.state == State::Sending)
            return true;
    }
    return false;
}

QString newEntryId()
{
    return QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, u'0');
}

bool isEntryId(QStringView id)
{
    if (id.size() != 16)
        return false;
    for (const QChar c : id) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString entryFileName(const QString &id)
{
    return QStringLiteral("unsent-") + id + QStringLiteral(".json");
}

QString entryIdOfFileName(QStringView name)
{
    if (!name.startsWith(u"unsent-") || !name.endsWith(u".json"))
        return {};
    const QStringView id = name.sliced(7, name.size() - 7 - 5);
    return isEntryId(id) ? id.toString() : QString();
}

QString stateName(State state)
{
    return QString::fromUtf16(StateNames[size_t(state)]);
}

std::optional<State> stateFromName(QStringView name)
{
    for (size_t i = 0; i < StateNames.size(); ++i) {
        if (name == QStringView(StateNames[i]))
            return State(i);
    }
    return std::nullopt;
}

QByteArray encodeEntry(const Entry &entry)
{
    QJsonObject object = entryObject(entry);
    object.insert(QLatin1String("format"), EntryFormat);
    object.insert(QLatin1String("version"), FormatVersion);
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QByteArray encodeDraft(const Draft &draft)
{
    QJsonObject object{{QLatin1String("format"), DraftFormat},
                       {QLatin1String("version"), FormatVersion},
                       {QLatin1String("text"), draft.text},
                       {QLatin1String("written"), timeText(draft.written)}};
    if (draft.origin)
        object.insert(QLatin1String("origin"), entryObject(*draft.origin));
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Entry> decodeEntry(QByteArrayView bytes, QString *why)
{
    const std::optional<QJsonObject> object = readObject(bytes, EntryFormat, why);
    if (!object)
        return std::nullopt;
    Entry entry;
    if (!readEntryObject(*object, &entry, {QLatin1StringView("format"), QLatin1StringView("version")})) {
        fail(why, QStringLiteral("it does not have the shape of an unsent text"));
        return std::nullopt;
    }
    return entry;
}

std::optional<Draft> decodeDraft(QByteArrayView bytes, QString *why)
{
    const std::optional<QJsonObject> object = readObject(bytes, DraftFormat, why);
    if (!object)
        return std::nullopt;
    Draft draft;
    bool shaped = onlyKeys(*object, {QLatin1StringView("format"), QLatin1StringView("version"),
                                     QLatin1StringView("text"), QLatin1StringView("written"),
                                     QLatin1StringView("origin")}) &&
                  readText(object->value(QLatin1String("text")), &draft.text, false) &&
                  readTime(object->value(QLatin1String("written")), &draft.written);
    Entry origin;
    if (shaped && object->contains(QLatin1String("origin"))) {
        const QJsonValue value = object->value(QLatin1String("origin"));
        shaped = value.isObject() && readEntryObject(value.toObject(), &origin);
        draft.origin = origin;
    }
    if (!shaped) {
        fail(why, QStringLiteral("it does not have the shape of a draft"));
        return std::nullopt;
    }
    return draft;
}

} // namespace Vaziv::Outbox
