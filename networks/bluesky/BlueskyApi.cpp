/*
 * Builds Bluesky's XRPC request addresses and JSON bodies, and reads the replies and identity
 * documents that come back. Every reply reader goes through objectOf, so a body that is not a JSON
 * object reads as an empty one, and each field's type is checked before it is used. Typed input
 * and text sent by a server pass through readable() before they reach a message, which keeps them
 * bounded and free of control characters. Record keys are made and checked as TIDs from one
 * sortable alphabet. postRecord and samePost share embedWritten's view of an embed, so a record
 * found again under a key can be matched to the post being sent.
 */
#include "BlueskyApi.h"

#include "ApiExchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QTimeZone>
#include <QUrlQuery>

namespace Vaziv::Bluesky {

namespace {

// The longest text readable() returns, counted in UTF-16 units and including the ellipsis.
constexpr int MaxMessage = 300;

// Any body that is not a JSON object gives an empty object, whether it is empty, broken or an
// array. Field reads on that object then yield empty strings instead of failing.
QJsonObject objectOf(QByteArrayView body)
{
    return Vaziv::Networks::jsonObjectOf(body).value_or(QJsonObject());
}

// A field of another type, such as a number, null or an object, counts as absent and gives an
// empty string.
QString stringOf(const QJsonObject &o, const char *name)
{
    const QJsonValue v = o.value(QLatin1StringView(name));
    return v.isString() ? v.toString() : QString();
}

// Control and format characters become spaces, and simplified() then collapses runs of white space
// and trims the ends. Example: a 400-character text becomes its first 299 characters and an
// ellipsis, 300 in all.
QString readable(QString text)
{
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u' ';
    text = text.simplified();
    if (text.size() > MaxMessage)
        text = text.left(MaxMessage - 1) + QChar(0x2026);
    return text;
}

bool validHandleSyntax(const QString &h)
{
    if (h.isEmpty() || h.size() > 253 || !h.contains(u'.'))
        return false;
    const QStringList labels = h.split(u'.');
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.front() == u'-' || label.back() == u'-')
            return false;
        for (const QChar c : label)
            if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-'))
                return false;
    }
    // labels.back() cannot be empty here, since the loop has already refused empty labels.
    return !labels.back().front().isDigit();
}

// The TID alphabet in sort order. Index 0 is '2', which makeTid relies on when it starts from
// thirteen '2's.
const char SortableBase32[] = "234567abcdefghijklmnopqrstuvwxyz";

// A token goes into a header line: a JWT's base64url parts and dots alone, of a sensible length.
bool tokenSafe(const QString &token)
{
    if (token.isEmpty() || token.size() > 8192)
        return false;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        if (!((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' ||
              u == u'_' || u == u'.'))
            return false;
    }
    return true;
}

// What the user put into a record's embed: its kind, and each picture's description or the card's address.
QJsonArray embedWritten(const QJsonObject &record)
{
    // A record without "embed" reads as an empty object and gives [""], so two posts with no embed
    // compare equal. Example: two pictures described "a" and "" give ["app.bsky.embed.images",
    // "a", ""].
    const QJsonObject embed = record.value(QLatin1StringView("embed")).toObject();
    QJsonArray written{stringOf(embed, "$type")};
    for (const QJsonValue &image : embed.value(QLatin1StringView("images")).toArray())
        written.append(stringOf(image.toObject(), "alt"));
    if (embed.contains(QLatin1StringView("external")))
        written.append(stringOf(embed.value(QLatin1StringView("external")).toObject(), "uri"));
    return written;
}

} // namespace

std::optional<QString> handleFrom(const QString &input, QString *why)
{
    QString h = input.trimmed().toLower();
    if (h.startsWith(u'@'))
        h.remove(0, 1);
    if (h.isEmpty()) {
        *why = QStringLiteral("Enter the account's handle, such as alice.bsky.social.");
        return std::nullopt;
    }
    if (!validHandleSyntax(h)) {
        *why = QStringLiteral("\"%1\" is no Bluesky handle: a handle is a domain name, such as "
                              "alice.bsky.social.")
                   .arg(readable(input.trimmed()));
        return std::nullopt;
    }
    return h;
}

std::optional<QUrl> serverFrom(const QString &input, QString *why)
{
    QString text = input.trimmed();
    if (text.isEmpty()) {
        *why = QStringLiteral("Enter the server's address.");
        return std::nullopt;
    }
    if (!text.contains(QLatin1StringView("://")))
        text.prepend(QStringLiteral("https://"));
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool pathless = url.path().isEmpty() || url.path() == QLatin1StringView("/");
    if (!url.isValid() || url.host().isEmpty() || !pathless || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty() ||
        (scheme != QLatin1StringView("https") && scheme != QLatin1StringView("http"))) {
        *why = QStringLiteral("\"%1\" is no server address: give its name, such as bsky.social.")
                   .arg(readable(input.trimmed()));
        return std::nullopt;
    }
    // An http address is kept only when isLoopbackHost accepts its host; every other host must use
    // https.
    if (scheme == QLatin1StringView("http") && !Vaziv::Networks::isLoopbackHost(url.host())) {
        *why = QStringLiteral("The server must be reached over https, or the password would travel in the "
                              "clear.");
        return std::nullopt;
    }
    QUrl base;
    base.setScheme(scheme);
    base.setHost(url.host().toLower());
    // port() is -1 when no port was named, so a default port is never written into the address.
    if (url.port() != -1)
        base.setPort(url.port());
    return base;
}

// Names and values are percent-encoded before they are added, so an "&", "=" or "#" inside a value
// cannot end its item or the query. The query is then set in its fully encoded form.
QUrl xrpc(const QUrl &server, const QString &method, const QList<std::pair<QString, QString>> &query)
{
    QUrl url = server;
    url.setPath(QStringLiteral("/xrpc/") + method);
    if (!query.isEmpty()) {
        QUrlQuery q;
        for (const auto &[name, value] : query)
            q.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                           QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

// For did:plc, exactly 24 characters must follow the prefix, each a–z or 2–7, so upper case is
// refused. For did:web, the rest is read as a host once "%3A" is turned back into ":". Any path
// makes the DID unresolvable, and the host must pass the handle rules or be a loopback host.
bool resolvableDid(const QString &did)
{
    if (did.startsWith(QLatin1StringView("did:plc:"))) {
        const QStringView id = QStringView(did).sliced(8);
        if (id.size() != 24)
            return false;
        for (const QChar c : id)
            if (!((c >= u'a' && c <= u'z') || (c >= u'2' && c <= u'7')))
                return false;
        return true;
    }
    if (did.startsWith(QLatin1StringView("did:web:"))) {
        // A port stands percent-encoded ("localhost%3A2583"), which only this machine's servers use.
        QString host = did.mid(8);
        host.replace(QLatin1StringView("%3A"), QLatin1StringView(":"));
        const QUrl url(QStringLiteral("https://") + host);
        return url.isValid() && url.path().isEmpty() &&
               (validHandleSyntax(url.host()) || Vaziv::Networks::isLoopbackHost(url.host()));
    }
    return false;
}

// Surrounding white space is ignored. The "did=" prefix must be lower case, and what follows must
// pass resolvableDid.
std::optional<QString> didFromTxt(const QString &record)
{
    const QString r = record.trimmed();
    if (!r.startsWith(QLatin1StringView("did=")))
        return std::nullopt;
    const QString did = r.mid(4);
    return resolvableDid(did) ? std::optional(did) : std::nullopt;
}

// A body over 2048 bytes is refused before decoding. The trimmed rest must be exactly one
// resolvable DID.
std::optional<QString> didFromWellKnown(QByteArrayView body)
{
    if (body.size() > 2048)
        return std::nullopt;
    const QString did = QString::fromUtf8(body).trimmed();
    return resolvableDid(did) ? std::optional(did) : std::nullopt;
}

QUrl didDocumentAddress(const QString &did, const QUrl &plcDirectory)
{
    if (did.startsWith(QLatin1StringView("did:plc:"))) {
        QUrl url = plcDirectory;
        url.setPath(QStringLiteral("/") + did);
        return url;
    }
    QString host = did.mid(8);
    host.replace(QLatin1StringView("%3A"), QLatin1StringView(":"));
    QUrl url(QStringLiteral("https://") + host);
    if (Vaziv::Networks::isLoopbackHost(url.host()))
        url.setScheme(QStringLiteral("http"));
    url.setPath(QStringLiteral("/.well-known/did.json"));
    return url;
}

std::optional<DidDocument> readDidDocument(const QJsonObject &o)
{
    DidDocument doc;
    doc.id = stringOf(o, "id");
    if (doc.id.isEmpty())
        return std::nullopt;
    for (const QJsonValue &aka : o.value(QLatin1StringView("alsoKnownAs")).toArray()) {
        const QString name = aka.toString();
        if (name.startsWith(QLatin1StringView("at://")))
            doc.handles.append(name.mid(5).toLower());
    }
    for (const QJsonValue &s : o.value(QLatin1StringView("service")).toArray()) {
        const QJsonObject service = s.toObject();
        const QString id = stringOf(service, "id");
        if ((id == QLatin1StringView("#atproto_pds") || id == doc.id + QLatin1StringView("#atproto_pds")) &&
            stringOf(service, "type") == QLatin1StringView("AtprotoPersonalDataServer")) {
            QString why;
            if (const std::optional<QUrl> pds = serverFrom(stringOf(service, "serviceEndpoint"), &why))
                doc.pds = *pds;
            break;
        }
    }
    // A document without handles or a server is still returned, and the login checks both itself.
    return doc;
}

std::optional<DidDocument> readDidDocument(QByteArrayView body)
{
    const QJsonObject o = objectOf(body);
    // An empty object, as from a body that is not JSON, is refused here, before it reaches
    // readDidDocument.
    if (o.isEmpty())
        return std::nullopt;
    return readDidDocument(o);
}

QByteArray createSessionBody(const QString &identifier, const QString &password)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("identifier"), identifier},
                                     {QStringLiteral("password"), password}})
        .toJson(QJsonDocument::Compact);
}

// Every field is required except handle and didDoc. The embedded document's server is taken only
// when that document's id is the session's DID, so a document for another account cannot move
// where requests go.
std::optional<Session> readSession(QByteArrayView body)
{
    const QJsonObject o = objectOf(body);
    Session s;
    s.did = stringOf(o, "did");
    s.handle = stringOf(o, "handle").toLower();
    s.accessJwt = stringOf(o, "accessJwt");
    s.refreshJwt = stringOf(o, "refreshJwt");
    if (!resolvableDid(s.did) || !tokenSafe(s.accessJwt) || !tokenSafe(s.refreshJwt))
        return std::nullopt;
    if (const QJsonValue doc = o.value(QLatin1StringView("didDoc")); doc.isObject())
        if (const std::optional<DidDocument> d = readDidDocument(doc.toObject()); d && d->id == s.did)
            s.pds = d->pds;
    return s;
}

XrpcError readError(QByteArrayView body)
{
    const QJsonObject o = objectOf(body);
    // The error name is cut to 64 characters after readable(), while the message keeps
    // readable()'s 300-character bound.
    return {readable(stringOf(o, "error")).left(64), readable(stringOf(o, "message"))};
}

QDateTime rateLimitReset(QByteArrayView value)
{
    bool ok = false;
    // White space around the number is allowed. Text such as "-5" or "1e9" does not count as a
    // time and returns an invalid QDateTime.
    const qint64 seconds = value.toByteArray().trimmed().toLongLong(&ok);
    // Between 2001 and 2286: anything else is no time.
    if (!ok || seconds < 1'000'000'000 || seconds > 9'999'999'999)
        return {};
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
}

// Microseconds are masked to their low 53 bits and clockId to its low 10. That gives a 63-bit
// value written as thirteen 5-bit digits, most significant first. Example: microseconds 0 and
// clockId 1 give value 1, so only the last digit changes, to index 1 of the alphabet:
// "2222222222223".
QString makeTid(qint64 microseconds, quint32 clockId)
{
    const quint64 value = ((quint64(microseconds) & ((quint64(1) << 53) - 1)) << 10) | (clockId & 0x3FF);
    QString tid(13, u'2');
    quint64 v = value;
    for (int i = 12; i >= 0; --i) {
        tid[i] = QLatin1Char(SortableBase32[v & 31]);
        v >>= 5;
    }
    return tid;
}

// A TID has thirteen letters of the alphabet. Its first letter must be one of the alphabet's first
// 16, so the highest of the 65 bits the digits could hold is zero.
bool isTid(const QString &key)
{
    if (key.size() != 13 || !QStringLiteral("234567abcdefghij").contains(key[0]))
        return false;
    for (const QChar c : key)
        if (!QLatin1StringView(SortableBase32).contains(c))
            return false;
    return true;
}

QString recordTime(const QDateTime &time)
{
    // The time is converted to UTC first, so a local time is written as the same instant.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// The C locale and AnyLanguage give no language. A language without a two-letter ISO 639-1 code
// also gives an empty list.
QStringList postLanguages(const QLocale &locale)
{
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return {};
    const QString code = QLocale::languageToCode(locale.language(), QLocale::ISO639Part1);
    return code.isEmpty() ? QStringList() : QStringList{code};
}

std::optional<QJsonObject> readBlob(QByteArrayView body)
{
    // The object under "blob" is returned whole, as uploadBlob gave it, once its $type is "blob"
    // and ref.$link is not empty.
    const QJsonObject blob = objectOf(body).value(QLatin1StringView("blob")).toObject();
    if (stringOf(blob, "$type") != QLatin1StringView("blob") ||
        stringOf(blob.value(QLatin1StringView("ref")).toObject(), "$link").isEmpty())
        return std::nullopt;
    return blob;
}

// Facets keep their order and their byte offsets as given. A Mention whose value does not start
// with "did:" is skipped through `continue`, so no index is written for it.
QJsonObject postRecord(const QString &text, const QString &createdAt, const QStringList &langs,
                       const QList<Facet> &facets, const QList<EmbeddedImage> &images,
                       const std::optional<EmbeddedCard> &card)
{
    QJsonObject record{{QStringLiteral("$type"), QLatin1StringView(PostCollection)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("createdAt"), createdAt}};
    if (!langs.isEmpty())
        record.insert(QStringLiteral("langs"), QJsonArray::fromStringList(langs));
    QJsonArray facetArray;
    for (const Facet &f : facets) {
        QJsonObject feature;
        switch (f.kind) {
        case Facet::Kind::Link:
            feature = {{QStringLiteral("$type"), QStringLiteral("app.bsky.richtext.facet#link")},
                       {QStringLiteral("uri"), f.value}};
            break;
        case Facet::Kind::Mention:
            if (!f.value.startsWith(QLatin1StringView("did:")))
                continue;
            feature = {{QStringLiteral("$type"), QStringLiteral("app.bsky.richtext.facet#mention")},
                       {QStringLiteral("did"), f.value}};
            break;
        case Facet::Kind::Tag:
            feature = {{QStringLiteral("$type"), QStringLiteral("app.bsky.richtext.facet#tag")},
                       {QStringLiteral("tag"), f.value}};
            break;
        }
        facetArray.append(
            QJsonObject{{QStringLiteral("index"), QJsonObject{{QStringLiteral("byteStart"), f.byteStart},
                                                              {QStringLiteral("byteEnd"), f.byteEnd}}},
                        {QStringLiteral("features"), QJsonArray{feature}}});
    }
    if (!facetArray.isEmpty())
        record.insert(QStringLiteral("facets"), facetArray);
    // Pictures win over the card: with any image the card is dropped, and a card with an empty
    // address is never written.
    if (!images.isEmpty()) {
        QJsonArray list;
        for (const EmbeddedImage &image : images) {
            QJsonObject entry{{QStringLiteral("image"), image.blob}, {QStringLiteral("alt"), image.alt}};
            // aspectRatio is written only when both sides are positive, since an empty or invalid
            // QSize would give zero or negative sides.
            if (image.size.width() > 0 && image.size.height() > 0)
                entry.insert(QStringLiteral("aspectRatio"),
                             QJsonObject{{QStringLiteral("width"), image.size.width()},
                                         {QStringLiteral("height"), image.size.height()}});
            list.append(entry);
        }
        record.insert(QStringLiteral("embed"),
                      QJsonObject{{QStringLiteral("$type"), QStringLiteral("app.bsky.embed.images")},
                                  {QStringLiteral("images"), list}});
    } else if (card && !card->uri.isEmpty()) {
        QJsonObject external{{QStringLiteral("uri"), card->uri},
                             {QStringLiteral("title"), card->title},
                             {QStringLiteral("description"), card->description}};
        if (!card->thumb.isEmpty())
            external.insert(QStringLiteral("thumb"), card->thumb);
        record.insert(QStringLiteral("embed"),
                      QJsonObject{{QStringLiteral("$type"), QStringLiteral("app.bsky.embed.external")},
                                  {QStringLiteral("external"), external}});
    }
    return record;
}

bool samePost(const QJsonObject &stored, const QJsonObject &ours)
{
    // A stored text that is missing or not a JSON string never matches, whatever the embeds say.
    const QJsonValue text = stored.value(QLatin1StringView("text"));
    return text.isString() && text == ours.value(QLatin1StringView("text")) &&
           embedWritten(stored) == embedWritten(ours);
}

QByteArray createRecordBody(const QString &repo, const QString &rkey, const QJsonObject &record)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("repo"), repo},
                                     {QStringLiteral("collection"), QLatin1StringView(PostCollection)},
                                     {QStringLiteral("rkey"), rkey},
                                     {QStringLiteral("record"), record}})
        .toJson(QJsonDocument::Compact);
}

std::optional<QString> readRecordUri(QByteArrayView body)
{
    const QString uri = stringOf(objectOf(body), "uri");
    return uri.startsWith(QLatin1StringView("at://")) ? std::optional(uri) : std::nullopt;
}

std::optional<QJsonObject> readRecordValue(QByteArrayView body)
{
    const QJsonValue value = objectOf(body).value(QLatin1StringView("value"));
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

std::optional<QString> readResolvedDid(QByteArrayView body)
{
    // Only the "did:" prefix is checked here, not resolvableDid's stricter form.
    const QString did = stringOf(objectOf(body), "did");
    return did.startsWith(QLatin1StringView("did:")) ? std::optional(did) : std::nullopt;
}

QString accountId(const QString &did)
{
    return QStringLiteral("bluesky:") + did;
}

} // namespace Vaziv::Bluesky
