/*
 * Turns unsent entries and the draft into the bytes of their files and back, and defines the ids,
 * file names and state names those files use. Writing goes from entryObject, imagesArray and
 * cardObject through encodeEntry or encodeDraft, which stamp the format and a version taken from
 * the content, and ends in jsonBytes. Reading is strict. readObject checks size, encoding, the
 * JSON shape, the format and the version, and then readEntryObject and its helpers accept only
 * known keys and exact shapes. Anything the writer would not have produced is refused, with a
 * reason in plain words. A decoded file must also carry exactly the version its content calls for.
 */
#include "OutboxFormat.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <array>
#include <cmath>

namespace Vaziv::Outbox {
namespace {

// Version 1 holds text alone; readObject accepts only this and ImagesVersion.
constexpr int FormatVersion = 1;
// Written only for an entry with pictures, which a Vaziv that knows no pictures must not take for a text
// alone.
constexpr int ImagesVersion = 2;
// readObject refuses a file whose "format" is not the one asked for, so an entry file is never
// read as a draft or the other way round.
const QString EntryFormat = QStringLiteral("vaziv-unsent");
const QString DraftFormat = QStringLiteral("vaziv-draft");
// Longer than any account id the networks give (a handle and a server, a DID).
constexpr qsizetype MaxAccountName = 512;
// One account per network account at most; far more than anyone posts to at once.
constexpr qsizetype MaxAccounts = 64;
// Above every network's limit for a description (the service's 1,000, Mastodon's 1,500).
constexpr qsizetype MaxAltText = 5000;
// readSide accepts a width or height only as a whole number from 1 to this.
constexpr int MaxSide = 100000;
// The only picture types readImage accepts; the name is kept as Latin-1 bytes in mimeType.
constexpr std::array ImageTypes{"image/png", "image/jpeg", "image/gif", "image/webp"};

// Indexed by the State value in both directions (stateName and stateFromName), so this order must
// stay that of State.
constexpr std::array StateNames{u"sending", u"sent", u"notSent", u"refused", u"mayHavePosted"};

// UTC with milliseconds, ending in Z; readTime accepts only text that comes out of here unchanged.
QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

// Leaves the reason only when the caller asked for one, and returns false so a check can end with
// it.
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
    // An offset other than Z could parse to the same moment but would not be written back the same
    // way.
    if (!text.endsWith(u'Z'))
        return false;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The round trip refuses anything the writer would not have written, such as a time without
    // milliseconds.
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
        // A high half followed by a low half is one character, so both are stepped over; a half on
        // its own refuses the text.
        if (c.isHighSurrogate() && i + 1 < text->size() && text->at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    // When mayBeEmpty is false, an empty text is refused even though it is well formed.
    return mayBeEmpty || !text->isEmpty();
}

// Refuses any key outside `allowed`; a key that is missing is not checked here and is left to the
// reader of each field.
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

// Declared ahead because entryObject writes pictures and cards before these are defined.
QJsonArray imagesArray(const QList<ImageRef> &images);
QJsonObject cardObject(const CardRef &card);

// Holds the fields an entry file and a draft's origin share; format and version are added only by
// encodeEntry.
QJsonObject entryObject(const Entry &entry)
{
    QJsonArray accounts;
    for (const AccountState &account : entry.accounts) {
        QJsonObject a{{QLatin1String("account"), account.account},
                      {QLatin1String("state"), stateName(account.state)}};
        // A status of 0 means none and is left out; readAccount accepts one only from 100 to 599.
        if (account.httpStatus != 0)
            a.insert(QLatin1String("httpStatus"), account.httpStatus);
        if (!account.reason.isEmpty())
            a.insert(QLatin1String("reason"), account.reason);
        accounts.append(a);
    }
    QJsonObject object{{QLatin1String("id"), entry.id},
                       {QLatin1String("text"), entry.text},
                       {QLatin1String("created"), timeText(entry.created)},
                       {QLatin1String("written"), timeText(entry.written)},
                       {QLatin1String("accounts"), accounts}};
    // Pictures and a card are written only when present, so a version-1 file never holds either
    // key.
    if (!entry.images.isEmpty())
        object.insert(QLatin1String("images"), imagesArray(entry.images));
    if (entry.card)
        object.insert(QLatin1String("card"), cardObject(*entry.card));
    return object;
}

// For example, an entry with one picture or a card is version 2, and text alone is version 1.
int versionOf(const Entry &entry)
{
    return entry.images.isEmpty() && !entry.card ? FormatVersion : ImagesVersion;
}

int versionOf(const Draft &draft)
{
    // A draft needs version 2 when it has pictures of its own or its origin would need version 2.
    return draft.images.isEmpty() && (!draft.origin || versionOf(*draft.origin) == FormatVersion)
               ? FormatVersion
               : ImagesVersion;
}

bool readSide(const QJsonValue &value, int *side)
{
    // A value that is not a number reads as -1 and is refused, and so is a fraction such as 12.5.
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number < 1 || number > MaxSide || std::floor(number) != number)
        return false;
    *side = int(number);
    return true;
}

bool readImage(const QJsonValue &value, ImageRef *image)
{
    if (!value.isObject())
        return false;
    const QJsonObject i = value.toObject();
    if (!onlyKeys(i,
                  {QLatin1StringView("file"), QLatin1StringView("type"), QLatin1StringView("alt"),
                   QLatin1StringView("width"), QLatin1StringView("height"), QLatin1StringView("animated")}))
        return false;
    const QJsonValue file = i.value(QLatin1String("file"));
    // The file must be named as imageFileName names it, which holds no path, only "image-" and
    // hex.
    if (!file.isString() || !isImageFileName(file.toString()))
        return false;
    image->file = file.toString();
    const QJsonValue type = i.value(QLatin1String("type"));
    bool known = false;
    for (const char *name : ImageTypes)
        known = known || type.toString() == QLatin1String(name);
    if (!type.isString() || !known)
        return false;
    image->mimeType = type.toString().toLatin1();
    // Alt text may be absent, but when present it must not be empty, matching imagesArray, which
    // leaves an empty one out.
    if (i.contains(QLatin1String("alt")) &&
        (!readText(i.value(QLatin1String("alt")), &image->altText, false) ||
         image->altText.size() > MaxAltText))
        return false;
    int width = 0;
    int height = 0;
    if (!readSide(i.value(QLatin1String("width")), &width) ||
        !readSide(i.value(QLatin1String("height")), &height))
        return false;
    image->size = QSize(width, height);
    // Unlike alt, "animated" is required; imagesArray always writes it.
    const QJsonValue animated = i.value(QLatin1String("animated"));
    if (!animated.isBool())
        return false;
    image->animated = animated.toBool();
    return true;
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
    // An unknown state name is refused rather than guessed.
    const std::optional<State> s = state.isString() ? stateFromName(state.toString()) : std::nullopt;
    if (!s)
        return false;
    account->state = *s;
    if (a.contains(QLatin1String("httpStatus"))) {
        const QJsonValue status = a.value(QLatin1String("httpStatus"));
        const double number = status.toDouble(-1);
        // Only a whole number in the range of HTTP statuses; 404.5 or 700 refuses the account.
        if (!status.isDouble() || number < 100 || number > 599 || std::floor(number) != number)
            return false;
        account->httpStatus = int(number);
    }
    if (a.contains(QLatin1String("reason")) &&
        !readText(a.value(QLatin1String("reason")), &account->reason, false))
        return false;
    return true;
}

// The "images" list of `object`, when `allowed` (a file of version 2); none is no list.
bool readImages(const QJsonObject &object, bool allowed, QList<ImageRef> *out)
{
    // Cleared first so that a file without pictures never keeps those of an earlier read.
    out->clear();
    if (!object.contains(QLatin1String("images")))
        return true;
    const QJsonValue images = object.value(QLatin1String("images"));
    // Written only for pictures.
    if (!allowed || !images.isArray() || images.toArray().isEmpty() || images.toArray().size() > MaxImages)
        return false;
    for (const QJsonValue &value : images.toArray()) {
        ImageRef image;
        if (!readImage(value, &image))
            return false;
        out->append(image);
    }
    return true;
}

QJsonArray imagesArray(const QList<ImageRef> &images)
{
    QJsonArray array;
    for (const ImageRef &image : images) {
        QJsonObject i{{QLatin1String("file"), image.file},
                      {QLatin1String("type"), QString::fromLatin1(image.mimeType)},
                      {QLatin1String("width"), image.size.width()},
                      {QLatin1String("height"), image.size.height()},
                      {QLatin1String("animated"), image.animated}};
        if (!image.altText.isEmpty())
            i.insert(QLatin1String("alt"), image.altText);
        array.append(i);
    }
    return array;
}

QJsonObject cardObject(const CardRef &card)
{
    QJsonObject c{{QLatin1String("uri"), card.uri},
                  {QLatin1String("title"), card.title},
                  {QLatin1String("description"), card.description}};
    // The thumbnail is written as one picture object, in the same shape as a post's picture.
    if (card.thumb)
        c.insert(QLatin1String("thumb"), imagesArray({*card.thumb}).first());
    return c;
}

// A card, in a file of version 2 only.
bool readCard(const QJsonValue &value, bool allowed, std::optional<CardRef> *out)
{
    // The caller reaches here only when the key is present, so in a version-1 file a card refuses
    // the whole object.
    if (!allowed || !value.isObject())
        return false;
    const QJsonObject c = value.toObject();
    if (!onlyKeys(c, {QLatin1StringView("uri"), QLatin1StringView("title"), QLatin1StringView("description"),
                      QLatin1StringView("thumb")}))
        return false;
    CardRef card;
    // The link must not be empty, while the title and description may be.
    if (!readText(c.value(QLatin1String("uri")), &card.uri, false) ||
        !readText(c.value(QLatin1String("title")), &card.title, true) ||
        !readText(c.value(QLatin1String("description")), &card.description, true))
        return false;
    if (c.contains(QLatin1String("thumb"))) {
        ImageRef thumb;
        // A card's thumbnail is refused when animated or when it carries alt text.
        if (!readImage(c.value(QLatin1String("thumb")), &thumb) || thumb.animated || !thumb.altText.isEmpty())
            return false;
        card.thumb = thumb;
    }
    *out = card;
    return true;
}

// The fields an entry and a draft's origin share; `object` holds nothing else besides `extra`, and
// pictures only in a file of `version` 2.
bool readEntryObject(const QJsonObject &object, int version, Entry *entry,
                     std::initializer_list<QLatin1StringView> extra = {})
{
    // Every key must be one of the shared fields or of `extra`; an origin inside a draft passes no
    // extra keys, so format and version there refuse it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        bool known = key == QLatin1String("id") || key == QLatin1String("text") ||
                     key == QLatin1String("created") || key == QLatin1String("written") ||
                     key == QLatin1String("accounts") || key == QLatin1String("images") ||
                     key == QLatin1String("card");
        for (const QLatin1StringView k : extra)
            known = known || key == k;
        if (!known)
            return false;
    }
    const QJsonValue id = object.value(QLatin1String("id"));
    if (!id.isString() || !isEntryId(id.toString()))
        return false;
    entry->id = id.toString();
    // Pictures and a card are accepted only from version 2 on.
    if (!readImages(object, version >= ImagesVersion, &entry->images))
        return false;
    entry->card.reset();
    if (object.contains(QLatin1String("card")) &&
        !readCard(object.value(QLatin1String("card")), version >= ImagesVersion, &entry->card))
        return false;
    if (!readText(object.value(QLatin1String("text")), &entry->text, false) ||
        !readTime(object.value(QLatin1String("created")), &entry->created) ||
        !readTime(object.value(QLatin1String("written")), &entry->written))
        return false;
    const QJsonValue accounts = object.value(QLatin1String("accounts"));
    // The accounts list must be present and may be empty, with at most MaxAccounts items.
    if (!accounts.isArray() || accounts.toArray().size() > MaxAccounts)
        return false;
    entry->accounts.clear();
    for (const QJsonValue &value : accounts.toArray()) {
        AccountState account;
        if (!readAccount(value, &account))
            return false;
        // Each account may appear once; a second state for the same account would make the entry
        // ambiguous.
        for (const AccountState &other : std::as_const(entry->accounts)) {
            if (other.account == account.account)
                return false;
        }
        entry->accounts.append(account);
    }
    return true;
}

// The object the bytes hold: strict UTF-8 without a mark, one JSON object, of `format` and our version.
std::optional<QJsonObject> readObject(QByteArrayView bytes, const QString &format, int *versionOut,
                                      QString *why)
{
    // Sets the reason and yields nothing, so each check below is one line.
    const auto refuse = [why](const QString &reason) -> std::optional<QJsonObject> {
        fail(why, reason);
        return std::nullopt;
    };
    if (bytes.size() > MaxFileBytes)
        return refuse(QStringLiteral("it is larger than 1 MiB"));
    // A UTF-8 byte-order mark at the start is refused; the writer never writes one, since
    // jsonBytes escapes that character.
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
    // Any number other than 1 or 2 is refused, including 1.5, which equals neither.
    if (!version.isDouble() || (version.toDouble() != FormatVersion && version.toDouble() != ImagesVersion))
        return refuse(QStringLiteral("it has a format version this Vaziv does not know"));
    *versionOut = int(version.toDouble());
    return object;
}

// Qt's reader takes a U+FEFF that begins a string without escapes for a byte-order mark and drops it, so a
// text that starts with one would come back without it. Escaped, it is read as the character it is. In
// UTF-8 these three bytes are that character and nothing else, and only strings hold it.
QByteArray jsonBytes(const QJsonObject &object)
{
    // Compact JSON with one newline at the end. The replace touches only strings, because those
    // three bytes can appear nowhere else in the output.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).replace("\xEF\xBB\xBF", "\\ufeff") + '\n';
}

} // namespace

// The most cautious state wins: MayHavePosted over Refused over NotSent. For example, [refused,
// sending] gives MayHavePosted at the second account, [sent, refused] gives Refused, and an empty
// list gives NotSent. Sent accounts never change the kind.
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

// Returns the first non-empty reason among the accounts whose state decides kind(), so the reason
// shown matches the kind shown.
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

// True while any account is still waiting for its answer.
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
    // A random 64-bit number in lower-case hex, padded to 16 places, which is the only shape
    // isEntryId accepts. For example, 0xabc gives "0000000000000abc".
    return QString::number(QRandomGenerator::global()->generate64(), 16).rightJustified(16, u'0');
}

bool isEntryId(QStringView id)
{
    // Lower-case hex only, because newEntryId writes lower case and an id is also part of a file
    // name.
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
    // Takes off the 7 characters of "unsent-" and the 5 of ".json". For example,
    // "unsent-0123456789abcdef.json" has 28 characters and leaves 16.
    const QStringView id = name.sliced(7, name.size() - 7 - 5);
    return isEntryId(id) ? id.toString() : QString();
}

QString imageFileName(QByteArrayView bytes)
{
    // A 256-bit hash gives 64 hex digits, so every name is 70 characters, as isImageFileName
    // requires, and the same bytes always give the same name.
    return QStringLiteral("image-") +
           QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Blake2b_256).toHex());
}

bool isImageFileName(QStringView name)
{
    if (name.size() != 6 + 64 || !name.startsWith(u"image-"))
        return false;
    for (const QChar c : name.sliced(6)) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

QString stateName(State state)
{
    // Expects a State that lies within the enumeration, since it indexes the table directly.
    return QString::fromUtf16(StateNames[size_t(state)]);
}

std::optional<State> stateFromName(QStringView name)
{
    // Compares case-sensitively; "Sent" is not a state.
    for (size_t i = 0; i < StateNames.size(); ++i) {
        if (name == QStringView(StateNames[i]))
            return State(i);
    }
    return std::nullopt;
}

QByteArray encodeEntry(const Entry &entry)
{
    QJsonObject object = entryObject(entry);
    // Format and version are added on top of the shared fields, so decodeEntry must allow these
    // two as extra keys.
    object.insert(QLatin1String("format"), EntryFormat);
    object.insert(QLatin1String("version"), versionOf(entry));
    return jsonBytes(object);
}

// The draft's own text, time and pictures sit beside an optional origin that is written as a full
// entry object, without format or version of its own.
QByteArray encodeDraft(const Draft &draft)
{
    QJsonObject object{{QLatin1String("format"), DraftFormat},
                       {QLatin1String("version"), versionOf(draft)},
                       {QLatin1String("text"), draft.text},
                       {QLatin1String("written"), timeText(draft.written)}};
    if (!draft.images.isEmpty())
        object.insert(QLatin1String("images"), imagesArray(draft.images));
    if (draft.origin)
        object.insert(QLatin1String("origin"), entryObject(*draft.origin));
    return jsonBytes(object);
}

std::optional<Entry> decodeEntry(QByteArrayView bytes, QString *why)
{
    int version = 0;
    const std::optional<QJsonObject> object = readObject(bytes, EntryFormat, &version, why);
    if (!object)
        return std::nullopt;
    Entry entry;
    // The version check refuses a version-2 file that holds no pictures or card; a version-1 file
    // with them was already refused by readImages.
    if (!readEntryObject(*object, version, &entry,
                         {QLatin1StringView("format"), QLatin1StringView("version")}) ||
        versionOf(entry) != version) {
        fail(why, QStringLiteral("it does not have the shape of an unsent text"));
        return std::nullopt;
    }
    return entry;
}

std::optional<Draft> decodeDraft(QByteArrayView bytes, QString *why)
{
    int version = 0;
    const std::optional<QJsonObject> object = readObject(bytes, DraftFormat, &version, why);
    if (!object)
        return std::nullopt;
    Draft draft;
    // The line may be empty while the bar holds pictures.
    bool shaped = onlyKeys(*object, {QLatin1StringView("format"), QLatin1StringView("version"),
                                     QLatin1StringView("text"), QLatin1StringView("written"),
                                     QLatin1StringView("origin"), QLatin1StringView("images")}) &&
                  readImages(*object, version >= ImagesVersion, &draft.images) &&
                  readText(object->value(QLatin1String("text")), &draft.text, !draft.images.isEmpty()) &&
                  readTime(object->value(QLatin1String("written")), &draft.written);
    Entry origin;
    if (shaped && object->contains(QLatin1String("origin"))) {
        const QJsonValue value = object->value(QLatin1String("origin"));
        // The origin is read with the draft file's version, so its pictures and card are allowed
        // only in a version-2 draft.
        shaped = value.isObject() && readEntryObject(value.toObject(), version, &origin);
        draft.origin = origin;
    }
    // As with an entry, the version stated must be exactly the one this content would be written
    // with.
    shaped = shaped && versionOf(draft) == version;
    if (!shaped) {
        fail(why, QStringLiteral("it does not have the shape of a draft"));
        return std::nullopt;
    }
    return draft;
}

} // namespace Vaziv::Outbox
