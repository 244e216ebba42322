#pragma once

#include "BlueskyText.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// Bluesky's XRPC interface and its identity documents as pure functions: the requests' addresses and bodies,
// and readers of the replies that never trust a field's presence or type. No I/O, so they can be tested and
// fuzzed on bytes.
namespace Vaziv::Bluesky {

/// The collection a post is a record of.
inline constexpr char PostCollection[] = "app.bsky.feed.post";
/// The largest image blob the network takes, in bytes.
inline constexpr qint64 MaxImageBytes = 1'000'000;
/// The images one post carries.
inline constexpr int MaxImages = 4;

/// A handle as typed ("@Alice.bsky.social", "alice.example.com"), in lower case without the "@"; nullopt with
/// a reason fit for the user when it is no handle.
std::optional<QString> handleFrom(const QString &input, QString *why);

/// A server's address as typed ("bsky.social", "https://pds.example.com/"): "https://" and the host, with a
/// port only when one was named. Plain "http" only for this machine, as the password would travel in the
/// clear otherwise. nullopt with a reason when it names no server.
std::optional<QUrl> serverFrom(const QString &input, QString *why);

/// An XRPC method's address at `server`, with its query.
QUrl xrpc(const QUrl &server, const QString &method, const QList<std::pair<QString, QString>> &query = {});

/// Whether `did` is a DID this program can resolve: "did:plc:" with 24 base32 letters, or "did:web:" with a
/// host name.
bool resolvableDid(const QString &did);
/// The DID in a `_atproto` TXT record ("did=did:plc:..."), or in the body of /.well-known/atproto-did.
std::optional<QString> didFromTxt(const QString &record);
std::optional<QString> didFromWellKnown(QByteArrayView body);
/// Where the DID document of `did` is: the PLC directory's address for did:plc, the domain's did.json for
/// did:web.
QUrl didDocumentAddress(const QString &did, const QUrl &plcDirectory);

/// What a DID document says: its handle ("at://" in alsoKnownAs) and its #atproto_pds service.
struct DidDocument
{
    QString id;
    QStringList handles; ///< lower case, without "at://"
    QUrl pds;            ///< invalid without a usable one
};
std::optional<DidDocument> readDidDocument(const QJsonObject &document);
std::optional<DidDocument> readDidDocument(QByteArrayView body);

/// The body of com.atproto.server.createSession.
QByteArray createSessionBody(const QString &identifier, const QString &password);

/// The tokens of a session (createSession's and refreshSession's answers).
struct Session
{
    QString did;
    QString handle;
    QString accessJwt;
    QString refreshJwt;
    QUrl pds; ///< from the session's DID document, when it names one
};
/// nullopt without a DID or with a token that is not a JWT's letters (it would go into a header line).
std::optional<Session> readSession(QByteArrayView body);

/// An XRPC error body ({"error": "ExpiredToken", "message": "..."}); both empty when there is none. The
/// message is bounded and without control characters, as it goes into a tool tip.
struct XrpcError
{
    QString error;
    QString message;
};
XrpcError readError(QByteArrayView body);

/// The time "ratelimit-reset" names (seconds since the epoch); invalid when it names none.
QDateTime rateLimitReset(QByteArrayView value);

/// A record key of the TID form: 13 characters of base32-sortable for 53 bits of microseconds since the epoch
/// and 10 bits of clock id.
QString makeTid(qint64 microsecondsSinceEpoch, quint32 clockId);
bool isTid(const QString &key);
/// A record's time in the form the network takes: RFC 3339 in UTC with milliseconds ("...T12:00:00.000Z").
QString recordTime(const QDateTime &time);

/// The languages a post is written in, from a locale: its language code ("en", "pt"), none for C.
QStringList postLanguages(const QLocale &locale);

/// An uploaded image for the record's embed.
struct EmbeddedImage
{
    QJsonObject blob; ///< as uploadBlob answered
    QString alt;
    QSize size; ///< for its aspectRatio; left out when empty
};

/// A link's card for the record's embed (app.bsky.embed.external); `thumb` as uploadBlob answered, empty
/// for a card without a picture.
struct EmbeddedCard
{
    QString uri;
    QString title;
    QString description;
    QJsonObject thumb;
};

/// The blob of an uploadBlob answer; nullopt without one.
std::optional<QJsonObject> readBlob(QByteArrayView body);

/// A post's record. `facets` with kind Mention carry the DID as their value; those without one are left out.
/// A record takes one embed: the pictures, or else the link's card.
QJsonObject postRecord(const QString &text, const QString &createdAt, const QStringList &langs,
                       const QList<Facet> &facets, const QList<EmbeddedImage> &images,
                       const std::optional<EmbeddedCard> &card = std::nullopt);

/// Whether `stored`, the record found under a post's record key, is the post `ours` again: the same text,
/// and the same pictures (as many, in the same kind of embed, with the same descriptions) or card (its
/// address). What is worked out from the text does not count, as a mention may resolve on one try and not on
/// the next, nor do the languages, which follow the locale.
bool samePost(const QJsonObject &stored, const QJsonObject &ours);

/// The body of com.atproto.repo.createRecord for a post with record key `rkey`.
QByteArray createRecordBody(const QString &repo, const QString &rkey, const QJsonObject &record);

/// The at:// address in createRecord's answer; nullopt without one.
std::optional<QString> readRecordUri(QByteArrayView body);
/// The record's value in a getRecord answer.
std::optional<QJsonObject> readRecordValue(QByteArrayView body);
/// The DID a resolveHandle answer names.
std::optional<QString> readResolvedDid(QByteArrayView body);

/// The id of an account in the list: "bluesky:" and its DID, which stays when the handle changes.
QString accountId(const QString &did);

} // namespace Vaziv::Bluesky
