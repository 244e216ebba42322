/*
 * Posts one Post to a Bluesky account as a chain of steps: unsealing the stored tokens, resolving
 * mentioned handles to DIDs, re-encoding pictures over the size limit, uploading them and the
 * card's picture as blobs, and creating the record under a record key (rkey), with a lookup of
 * that key when the post may already exist. Every reply of the single exchange comes to replied(),
 * which hands it on by the current state. A generation counter, raised by abort(), makes queued
 * calls, unsealing callbacks and preparer results from an earlier post return unheard. An expired
 * session leads to at most one renewal per post, which may instead take up tokens another process
 * stored meanwhile. finish() clears the per-post state and emits finished.
 */
#include "BlueskyAccount.h"

#include "AccountsStore.h"
#include "DataProtection.h"
#include "ImagePreparation.h"
#include "PostOutcome.h"

#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>

// Handles and outcomes only: the tokens and the text never reach a log.
Q_LOGGING_CATEGORY(lcBlueskyPost, "vaziv.bluesky.post", QtInfoMsg)

using Vaziv::Networks::ApiReply;
using Vaziv::Networks::ApiRequest;
using Vaziv::Posting::Outcome;
using Vaziv::Posting::Result;

namespace Vaziv::Bluesky {

namespace {

// Mentions resolved per post at most: each is a request of its own.
constexpr int MaxMentions = 16;

// Only the "ExpiredToken" code counts. Any other 400 or 401 goes on to the step's own handling,
// because expired() then returns false.
bool isSessionError(const XrpcError &e)
{
    return e.error == QLatin1StringView("ExpiredToken");
}

// True only for a 400 whose message holds "already exists", in any case. created() then looks up
// the stored record instead of finishing.
bool saysExists(const ApiReply &reply)
{
    if (reply.status != 400)
        return false;
    const XrpcError e = readError(reply.body);
    return e.message.contains(QLatin1StringView("already exists"), Qt::CaseInsensitive);
}

// The words are the message, or the error code when the message is empty. When both are present
// and the code is not InvalidRequest, they are joined: error "RecordNotFound" with message "gone"
// gives "RecordNotFound: gone". `what` is used only by the 429 sentences and by the fallback used
// when there are no words.
QString refusalWords(const ApiReply &reply, const QString &host, const QString &what)
{
    const XrpcError e = readError(reply.body);
    QString words = e.message.isEmpty() ? e.error : e.message;
    if (!e.error.isEmpty() && !e.message.isEmpty() && e.error != QLatin1StringView("InvalidRequest"))
        words = e.error + QStringLiteral(": ") + e.message;
    // The reset time comes from the ratelimit-reset header, which postJson() asks the exchange to
    // keep. Without a valid time the sentence says "for now".
    if (reply.status == 429) {
        const QDateTime until = rateLimitReset(reply.headers.value("ratelimit-reset"));
        return until.isValid()
                   ? QStringLiteral("%1 limits %2 until %3 (HTTP status 429).")
                         .arg(host, what, QLocale().toString(until.toLocalTime(), QLocale::ShortFormat))
                   : QStringLiteral("%1 limits %2 for now (HTTP status 429).").arg(host, what);
    }
    // A login refusal tells the user to add the account again, and the server's words are appended
    // only when there are any.
    if (reply.status == 401 || reply.status == 403)
        return QStringLiteral("%1 refused the login%2 (HTTP status %3). Add the account again in Accounts.")
            .arg(host, words.isEmpty() ? QString() : QStringLiteral(": ") + words)
            .arg(reply.status);
    return (words.isEmpty() ? QStringLiteral("%1 refused %2").arg(host, what)
                            : QStringLiteral("%1 says: %2").arg(host, words)) +
           QStringLiteral(" (HTTP status %1).").arg(reply.status);
}

} // namespace

// When the shared settledOutcome yields a result, it is returned as it is. Every other reply
// becomes Refused, carrying the status and refusalWords' sentence.
Result postOutcome(const ApiReply &reply, const QString &host)
{
    if (std::optional<Result> settled = Vaziv::Networks::settledOutcome(
            reply, host, {readRecordUri, [](QByteArrayView body) { return readError(body).message; }}))
        return *settled;
    Result result;
    result.httpStatus = reply.status;
    result.outcome = Outcome::Refused;
    result.reason = refusalWords(reply, host, QStringLiteral("posting"));
    return result;
}

BlueskyAccount::BlueskyAccount(const QUrl &server, const QString &d, const QString &h,
                               const QByteArray &sealedAccess, const QByteArray &sealedRefresh,
                               const QJsonObject &records, QObject *parent)
    : Account(parent)
    , exchange(this)
    , base(server)
    , did(d)
    , handle(h)
    , sealedAccessJwt(sealedAccess)
    , sealedRefreshJwt(sealedRefresh)
    , known(records)
{
    // Every reply of the one exchange comes here, whatever request it answers; replied() picks the
    // handler by state.
    connect(&exchange, &Vaziv::Networks::ApiExchange::finished, this, &BlueskyAccount::replied);
}

BlueskyAccount::~BlueskyAccount()
{
    // Gives back the store's lock, if one is still held, without writing tokens.
    releaseStore(std::nullopt);
}

// Both closures share one RowSecrets for the account's row through the shared_ptr, so every copy
// of the returned store works on the same row. A key missing from the row reads as an empty
// QByteArray, which refresh() then declines to adopt.
SessionStore accountsFileSession(const QString &id)
{
    const auto row = std::make_shared<Vaziv::Accounts::RowSecrets>(id);
    const QString access = QStringLiteral("access");
    const QString refresh = QStringLiteral("refresh");
    SessionStore store;
    store.lockAndRead = [row, access, refresh](QString *why) -> std::optional<SealedSession> {
        const std::optional<QMap<QString, QByteArray>> secrets = row->lockAndRead(why);
        if (!secrets)
            return std::nullopt;
        return SealedSession{secrets->value(access), secrets->value(refresh)};
    };
    // A failed write only logs a warning: the run goes on with the tokens it holds in memory.
    store.storeAndUnlock = [row, access, refresh](const std::optional<SealedSession> &tokens) {
        if (!tokens) {
            row->writeAndUnlock(std::nullopt);
            return;
        }
        const QString error =
            row->writeAndUnlock(QMap<QString, QByteArray>{{access, tokens->first}, {refresh, tokens->second}},
                                {QStringLiteral("needsPassword")});
        if (!error.isEmpty())
            qCWarning(lcBlueskyPost).noquote() << "the renewed login is not stored:" << error;
    };
    return store;
}

// storeLocked is cleared before the store is called, so the later calls from finish(), abort() or
// the destructor do nothing once the lock is given back.
void BlueskyAccount::releaseStore(const std::optional<SealedSession> &tokens)
{
    if (!storeLocked)
        return;
    storeLocked = false;
    store.storeAndUnlock(tokens);
}

void BlueskyAccount::post(const Vaziv::Posting::Post &post)
{
    // Raises the generation and stops the exchange, so nothing still on its way from an earlier
    // post is taken for this one.
    abort();
    current = post;
    images = post.images.mid(0, MaxImages);
    embedded.clear();
    // One embed per post: pictures win over the card.
    card = images.isEmpty() ? post.card : Vaziv::Posting::LinkCard();
    // A card picture over the limit is dropped rather than encoded anew; the card then goes
    // without it.
    if (card.thumb.bytes.size() > MaxImageBytes)
        card.thumb = {};
    cardThumb = {};
    thumbTried = false;
    uploadingThumb = false;
    nextImage = 0;
    nextFacet = 0;
    mentionsAsked = 0;
    refreshedOnce = false;
    adoptedOnce = false;
    facets = findFacets(post.text);
    state = State::Opening;
    const quint64 now = generation;
    // Queued, so post() returns before any work starts. open() runs only if no abort() or post()
    // came in between and the state is still Opening.
    QMetaObject::invokeMethod(
        this,
        [this, now] {
            if (now == generation && state == State::Opening)
                open();
        },
        Qt::QueuedConnection);
}

void BlueskyAccount::open()
{
    // The accounts file may have been edited since the login: its server is checked at each post.
    if (const QString problem = Vaziv::Networks::serverProblem(base); !problem.isEmpty()) {
        Result result;
        result.reason = QStringLiteral("The server of %1 in the accounts file cannot be used: %2. Add the "
                                       "account again in Accounts.")
                            .arg(displayName(), problem);
        return finish(result);
    }
    // Tokens that are already open, from an earlier post or a renewal, are used without unsealing
    // them again.
    if (!accessJwt.isEmpty() && !refreshJwt.isEmpty())
        return resolveNext();
    openTokens(&BlueskyAccount::resolveNext);
}

// `then` is the step run once both tokens are open. It is resolveNext for a new post, and
// retryAfterSession after taking up tokens that another process renewed.
void BlueskyAccount::openTokens(void (BlueskyAccount::*then)())
{
    state = State::Opening;
    const quint64 now = generation;
    // Both tokens, one after the other; neither waits on the keyring.
    Vaziv::unprotectDataLater(sealedAccessJwt, this, [this, now, then](const Vaziv::Unprotected &access) {
        // A callback for an aborted post, or for one that has finished, returns without touching
        // the tokens.
        if (now != generation || state != State::Opening)
            return;
        Vaziv::unprotectDataLater(
            sealedRefreshJwt, this, [this, now, then, access](const Vaziv::Unprotected &refresh) {
                if (now != generation || state != State::Opening)
                    return;
                // The access token's failure is reported first. When both tokens opened but one is
                // empty, the reason is "it is empty" instead of an error string.
                const Vaziv::Unprotected &failed = !access.plain ? access : refresh;
                if (!access.plain || !refresh.plain || access.plain->isEmpty() || refresh.plain->isEmpty()) {
                    Result result;
                    result.reason = QStringLiteral("The login of %1 cannot be opened: %2")
                                        .arg(displayName(), failed.plain ? QStringLiteral("it is empty.")
                                                                         : failed.errorString);
                    return finish(result);
                }
                const QString openedAccess = QString::fromUtf8(*access.plain);
                const QString openedRefresh = QString::fromUtf8(*refresh.plain);
                // The tokens go into an Authorization header, so a quote or control character
                // would break it.
                if (!Vaziv::Networks::fitsHeader(openedAccess) ||
                    !Vaziv::Networks::fitsHeader(openedRefresh)) {
                    Result result;
                    result.reason = QStringLiteral("The login of %1 cannot be used: it holds a quote or a "
                                                   "control character. Add the account again in Accounts.")
                                        .arg(displayName());
                    return finish(result);
                }
                accessJwt = openedAccess;
                refreshJwt = openedRefresh;
                (this->*then)();
            });
    });
}

// Resumes at nextFacet. Mentions already holding a DID or marked "unresolved" are skipped. With 20
// distinct handles, the 17th raises mentionsAsked to 17 and the loop stops, so the remaining
// handles keep their text. Each lookup is a request sent without a token; resolved() continues the
// loop.
void BlueskyAccount::resolveNext()
{
    state = State::Resolving;
    for (; nextFacet < facets.size(); ++nextFacet) {
        Facet &f = facets[nextFacet];
        // Every mention of one handle takes the first answer (resolved()), so it is asked once.
        if (f.kind != Facet::Kind::Mention || f.value.startsWith(QLatin1StringView("did:")) ||
            f.value == QLatin1StringView("unresolved"))
            continue;
        if (++mentionsAsked > MaxMentions)
            break;
        return get(xrpc(base, QStringLiteral("com.atproto.identity.resolveHandle"),
                        {{QStringLiteral("handle"), f.value}}),
                   false);
    }
    prepareNext();
}

// The reply belongs to facets[nextFacet]. A failed request, a status other than 200 or an
// unreadable body all give "unresolved".
void BlueskyAccount::resolved(const ApiReply &reply)
{
    Facet &f = facets[nextFacet];
    const QString name = f.value;
    const std::optional<QString> resolvedDid =
        reply.answered() && reply.status == 200 ? readResolvedDid(reply.body) : std::nullopt;
    // Every mention of that handle takes the answer; one that names nobody is plain text.
    for (int i = nextFacet; i < facets.size(); ++i)
        if (facets[i].kind == Facet::Kind::Mention && facets[i].value == name)
            facets[i].value = resolvedDid ? *resolvedDid : QStringLiteral("unresolved");
    ++nextFacet;
    resolveNext();
}

// Resumes at nextImage and stops at the first picture over MaxImageBytes. The preparer is made
// once and kept. The ticket is the generation's low 24 bits times 8 plus the picture's index:
// generation 5, picture 2 gives 42.
void BlueskyAccount::prepareNext()
{
    // Pictures over the network's limit are encoded anew, off the window's thread.
    for (; nextImage < images.size(); ++nextImage) {
        if (images[nextImage].bytes.size() <= MaxImageBytes)
            continue;
        state = State::Preparing;
        if (!preparer) {
            preparer = new Vaziv::Media::ImagePreparer(this);
            preparer->setMaxBytes(MaxImageBytes);
            connect(preparer, &Vaziv::Media::ImagePreparer::prepared, this, &BlueskyAccount::prepared);
        }
        preparer->prepare(images[nextImage].bytes, int(generation & 0xFFFFFF) * 8 + nextImage);
        return;
    }
    // Uploads start again from the first picture.
    nextImage = 0;
    uploadNext();
}

void BlueskyAccount::prepared(int ticket, const Vaziv::Media::Preparation &result)
{
    // A result for another generation or another picture is ignored, so a late answer from an
    // aborted post cannot replace a picture.
    if (state != State::Preparing || ticket != int(generation & 0xFFFFFF) * 8 + nextImage)
        return;
    // A picture that cannot be brought under the limit stops the whole post; it is never sent
    // without it.
    if (!result.image || result.image->bytes.size() > MaxImageBytes) {
        Result r;
        r.outcome = Outcome::Refused;
        r.reason = QStringLiteral("A picture cannot be made small enough for Bluesky (1 MB): %1")
                       .arg(result.error.isEmpty() ? QStringLiteral("it stays too large.") : result.error);
        return finish(r);
    }
    images[nextImage].bytes = result.image->bytes;
    images[nextImage].mimeType = result.image->mimeType;
    images[nextImage].size = result.image->size;
    ++nextImage;
    prepareNext();
}

// After the last picture, the card's picture is uploaded at most once, and only when there is a
// card with picture bytes. uploadingThumb tells uploaded() which of the two a reply answers.
void BlueskyAccount::uploadNext()
{
    uploadingThumb = false;
    if (nextImage >= images.size()) {
        if (card.isNull() || card.thumb.bytes.isEmpty() || thumbTried)
            return create();
        state = State::Uploading;
        uploadingThumb = true;
        return postJson(QStringLiteral("com.atproto.repo.uploadBlob"), card.thumb.bytes,
                        QString::fromLatin1(card.thumb.mimeType), false);
    }
    state = State::Uploading;
    const Vaziv::Posting::Image &image = images[nextImage];
    postJson(QStringLiteral("com.atproto.repo.uploadBlob"), image.bytes, QString::fromLatin1(image.mimeType),
             false);
}

void BlueskyAccount::uploaded(const ApiReply &reply)
{
    // On an expired session the upload is retried after renewal. nextImage was not advanced, so
    // the same picture is sent again.
    if (expired(reply, State::Uploading))
        return;
    const std::optional<QJsonObject> blob =
        reply.answered() && reply.status == 200 ? readBlob(reply.body) : std::nullopt;
    if (uploadingThumb) {
        // The card is an extra: without its picture it still goes, and the post is never held back for it.
        thumbTried = true;
        uploadingThumb = false;
        if (blob)
            cardThumb = *blob;
        else
            qCInfo(lcBlueskyPost).noquote() << "the link's card goes without its picture to" << displayName();
        return create();
    }
    if (!blob) {
        // No post was made: a picture alone is nothing anyone sees.
        Result r;
        r.httpStatus = reply.status;
        // With an answer it is a refusal in the server's words; without one it is NotSent,
        // carrying the exchange's error.
        r.outcome = reply.answered() ? Outcome::Refused : Outcome::NotSent;
        r.reason = reply.answered() ? refusalWords(reply, base.host(), QStringLiteral("the picture"))
                                    : QStringLiteral("A picture could not be sent to %1: %2.")
                                          .arg(base.host(), reply.errorString);
        return finish(r);
    }
    const Vaziv::Posting::Image &image = images[nextImage];
    // The blobs are kept in the pictures' order, each with its alt text and size.
    embedded.append({*blob, image.altText, image.size});
    ++nextImage;
    uploadNext();
}

// Returns true when this post's key already has a stored rkey that is a TID, together with a
// createdAt: the post may have been made before, so it is looked up first. Otherwise a new TID is
// made from the time in microseconds plus 0 to 999, with a clock part of 0 to 1023.
bool BlueskyAccount::chooseRecord()
{
    const QJsonObject kept = current.key.isEmpty() ? QJsonObject() : known.value(current.key).toObject();
    rkey = kept.value(QLatin1StringView("rkey")).toString();
    createdAt = kept.value(QLatin1StringView("createdAt")).toString();
    if (isTid(rkey) && !createdAt.isEmpty())
        return true;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    rkey = makeTid(now.toMSecsSinceEpoch() * 1000 + QRandomGenerator::global()->bounded(1000),
                   QRandomGenerator::global()->bounded(1024));
    createdAt = recordTime(now);
    // A post without a key is not remembered, so it cannot be recognised when sent again.
    if (current.key.isEmpty())
        return false;
    known.insert(current.key,
                 QJsonObject{{QStringLiteral("rkey"), rkey}, {QStringLiteral("createdAt"), createdAt}});
    // The oldest go first: a post that never went out after so many others will not be sent again.
    while (known.size() > KeptRecords) {
        QString oldest;
        QString oldestTime;
        for (auto it = known.constBegin(); it != known.constEnd(); ++it) {
            const QString t = it.value().toObject().value(QLatin1StringView("createdAt")).toString();
            if (oldest.isEmpty() || t < oldestTime) {
                oldest = it.key();
                oldestTime = t;
            }
        }
        known.remove(oldest);
    }
    Q_EMIT recordsChanged(known);
    return false;
}

// Built anew on each call from the same text, createdAt and rkey, so that checked() can compare it
// with what the server stores.
QJsonObject BlueskyAccount::record() const
{
    std::optional<EmbeddedCard> embeddedCard;
    if (!card.isNull())
        embeddedCard = EmbeddedCard{card.uri, card.title, card.description, cardThumb};
    return postRecord(current.text, createdAt, postLanguages(QLocale()), facets, embedded, embeddedCard);
}

void BlueskyAccount::create()
{
    // rkey is empty only on the first call of a post, since finish() clears it. A retry after
    // renewal therefore keeps the same key.
    if (rkey.isEmpty()) {
        // A post sent before under this key may be there already: look before making it again.
        if (chooseRecord())
            return check(true);
    }
    state = State::Creating;
    qCDebug(lcBlueskyPost).noquote() << "posting to" << displayName();
    postJson(QStringLiteral("com.atproto.repo.createRecord"), createRecordBody(did, rkey, record()),
             QStringLiteral("application/json"), false);
}

void BlueskyAccount::created(const ApiReply &reply)
{
    if (expired(reply, State::Creating))
        return;
    // The result is worked out before the special cases, so it can stand as afterCreate if the
    // lookup finds nothing.
    Result result = postOutcome(reply, base.host());
    // A record that is there already under this key is refused with a server error by some servers, with
    // InvalidRequest by others: what is stored tells whether it is this post.
    if (reply.answered() && (saysExists(reply) || reply.status >= 500)) {
        afterCreate = result;
        return check(false);
    }
    if (result.outcome == Outcome::Refused && reply.status == 401)
        Q_EMIT loginNeeded();
    finish(result);
}

// Looks up did/PostCollection/rkey without a token. checkingBeforeCreate tells checked() whether a
// miss means "create now" or "keep the creation's answer".
void BlueskyAccount::check(bool beforeCreate)
{
    state = State::Checking;
    checkingBeforeCreate = beforeCreate;
    get(xrpc(base, QStringLiteral("com.atproto.repo.getRecord"),
             {{QStringLiteral("repo"), did},
              {QStringLiteral("collection"), QString::fromLatin1(PostCollection)},
              {QStringLiteral("rkey"), rkey}}),
        false);
}

void BlueskyAccount::checked(const ApiReply &reply)
{
    const std::optional<QJsonObject> stored =
        reply.answered() && reply.status == 200 ? readRecordValue(reply.body) : std::nullopt;
    // A miss is any failed request, any status other than 200 or an unreadable body.
    if (!stored) {
        // Not there (or not to be seen): made now, or the creation's own answer stands.
        if (checkingBeforeCreate) {
            state = State::Creating;
            postJson(QStringLiteral("com.atproto.repo.createRecord"), createRecordBody(did, rkey, record()),
                     QStringLiteral("application/json"), false);
            return;
        }
        return finish(afterCreate);
    }
    Result result;
    result.httpStatus = reply.status;
    // Only a stored record equal to this post counts as sent. A different one under the key is
    // left alone and reported, never overwritten.
    if (samePost(*stored, record())) {
        result.outcome = Outcome::Sent;
        result.remoteId = QStringLiteral("at://%1/%2/%3").arg(did, QString::fromLatin1(PostCollection), rkey);
    } else {
        result.outcome = Outcome::Refused;
        result.reason = QStringLiteral("%1 holds another post under this one's key; it was not sent again.")
                            .arg(base.host());
    }
    finish(result);
}

// Returns true whenever it has taken over the reply, either by finishing or by starting a renewal.
// Only an answered 400 or 401 with ExpiredToken qualifies. A second expiry after a renewal in the
// same post ends it.
bool BlueskyAccount::expired(const ApiReply &reply, State retry)
{
    if (!reply.answered() || (reply.status != 400 && reply.status != 401) ||
        !isSessionError(readError(reply.body)))
        return false;
    if (refreshedOnce) {
        Result r;
        r.httpStatus = reply.status;
        r.outcome = Outcome::Refused;
        r.reason = QStringLiteral("%1 does not take the renewed login (HTTP status %2).")
                       .arg(base.host())
                       .arg(reply.status);
        finish(r);
        return true;
    }
    retryAfterRefresh = retry;
    refresh();
    return true;
}

void BlueskyAccount::refresh()
{
    // The lock stays held from here, through the refreshSession request, until refreshed() or
    // finish() releases it.
    if (store.lockAndRead) {
        QString why;
        const std::optional<SealedSession> stored = store.lockAndRead(&why);
        if (!stored) {
            Result r;
            r.outcome = Outcome::NotSent;
            r.reason = QStringLiteral("The login at %1 could not be renewed: %2").arg(base.host(), why);
            return finish(r);
        }
        storeLocked = true;
        // Taken up at most once per post, and only when the stored refresh token differs from ours
        // and both stored tokens are non-empty. refreshedOnce stays false, so a later expiry can
        // still renew.
        if (!adoptedOnce && stored->second != sealedRefreshJwt && !stored->first.isEmpty() &&
            !stored->second.isEmpty()) {
            // Another of the program's processes renewed it meanwhile: its tokens, and no renewal of ours
            // with the refresh token it spent.
            adoptedOnce = true;
            releaseStore(std::nullopt);
            sealedAccessJwt = stored->first;
            sealedRefreshJwt = stored->second;
            accessJwt.clear();
            refreshJwt.clear();
            qCInfo(lcBlueskyPost).noquote()
                << "taking the session of" << displayName() << "renewed meanwhile";
            return openTokens(&BlueskyAccount::retryAfterSession);
        }
    }
    refreshedOnce = true;
    state = State::Refreshing;
    qCInfo(lcBlueskyPost).noquote() << "renewing the session of" << displayName();
    // An empty body, with the refresh token rather than the access token as the bearer.
    postJson(QStringLiteral("com.atproto.server.refreshSession"), {}, QString(), true);
}

// Every path gives back the store's lock: with the new sealed tokens on success, without tokens
// otherwise.
void BlueskyAccount::refreshed(const ApiReply &reply)
{
    Result r;
    r.httpStatus = reply.status;
    if (!reply.answered()) {
        releaseStore(std::nullopt);
        r.outcome = Outcome::NotSent;
        r.reason =
            QStringLiteral("The login at %1 could not be renewed: %2.").arg(base.host(), reply.errorString);
        return finish(r);
    }
    const std::optional<Session> session = reply.status == 200 ? readSession(reply.body) : std::nullopt;
    // A session for another DID is treated like a failed renewal.
    if (!session || session->did != did) {
        releaseStore(std::nullopt);
        if (reply.status == 400 || reply.status == 401) {
            // The refresh token has ended or was revoked: only the app password makes a new session.
            accessJwt.clear();
            refreshJwt.clear();
            r.outcome = Outcome::Refused;
            r.reason = QStringLiteral("The login of %1 has ended. Enter its app password again: in Accounts, "
                                      "add %1 once more.")
                           .arg(displayName());
            Q_EMIT loginNeeded();
            return finish(r);
        }
        r.outcome = Outcome::NotSent;
        r.reason = QStringLiteral("The login at %1 could not be renewed: %2")
                       .arg(base.host(), refusalWords(reply, base.host(), QStringLiteral("the login")));
        return finish(r);
    }
    QString why;
    const std::optional<QByteArray> access = Vaziv::protectData(session->accessJwt.toUtf8(), &why);
    // The refresh token is sealed only when the access token was, so both are stored or neither
    // is.
    const std::optional<QByteArray> refreshed =
        access ? Vaziv::protectData(session->refreshJwt.toUtf8(), &why) : std::nullopt;
    // The new tokens are used in memory even when they cannot be sealed, since the old refresh
    // token has been spent.
    accessJwt = session->accessJwt;
    refreshJwt = session->refreshJwt;
    if (access && refreshed) {
        sealedAccessJwt = *access;
        sealedRefreshJwt = *refreshed;
        releaseStore(SealedSession{sealedAccessJwt, sealedRefreshJwt});
        Q_EMIT sessionChanged(sealedAccessJwt, sealedRefreshJwt);
    } else {
        releaseStore(std::nullopt);
        // The old refresh token is spent: this run goes on with the new one, the next needs the password.
        qCWarning(lcBlueskyPost).noquote()
            << "the renewed login of" << displayName() << "cannot be sealed:" << why;
    }
    retryAfterSession();
}

// retryAfterRefresh is set only by expired(), from Uploading or Creating. Uploading resumes at
// nextImage or at the card's picture; anything else creates the record.
void BlueskyAccount::retryAfterSession()
{
    if (retryAfterRefresh == State::Uploading)
        return uploadNext();
    create();
}

// Replies arriving in Idle, Opening or Preparing are dropped.
void BlueskyAccount::replied(const ApiReply &reply)
{
    switch (state) {
    case State::Resolving:
        return resolved(reply);
    case State::Uploading:
        return uploaded(reply);
    case State::Creating:
        return created(reply);
    case State::Checking:
        return checked(reply);
    case State::Refreshing:
        return refreshed(reply);
    case State::Idle:
    case State::Opening:
    case State::Preparing:
        return;
    }
}

// Every call in this file passes false, so these requests carry no token.
void BlueskyAccount::get(const QUrl &url, bool authorized)
{
    ApiRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    if (authorized)
        request.headers = {QStringLiteral("Authorization: Bearer ") + accessJwt};
    exchange.start(request);
}

void BlueskyAccount::postJson(const QString &method, const QByteArray &body, const QString &contentType,
                              bool withRefresh)
{
    ApiRequest request;
    request.method = "POST";
    request.url = xrpc(base, method).toString(QUrl::FullyEncoded);
    // ratelimit-reset is kept so that refusalWords() can name when a 429 ends.
    request.headers = {QStringLiteral("Authorization: Bearer ") + (withRefresh ? refreshJwt : accessJwt)};
    request.contentType = contentType;
    request.body = body;
    request.keepHeaders = {"ratelimit-reset"};
    exchange.start(request);
}

// Clears what belongs to one post, including rkey, so the next post chooses its record again. The
// generation is not raised here; abort() does that.
void BlueskyAccount::finish(Result result)
{
    releaseStore(std::nullopt);
    state = State::Idle;
    current = {};
    images.clear();
    embedded.clear();
    card = {};
    cardThumb = {};
    rkey.clear();
    createdAt.clear();
    result.account = id();
    if (result.outcome == Outcome::Sent)
        qCInfo(lcBlueskyPost).noquote() << "posted to" << displayName();
    else
        qCInfo(lcBlueskyPost).noquote() << "not posted to" << displayName() << ":" << result.reason;
    Q_EMIT finished(result);
}

// Raising the generation turns away queued open() calls, unsealing callbacks and preparer tickets.
// With the state Idle, replied() ignores what the exchange still delivers. No finished signal is
// emitted.
void BlueskyAccount::abort()
{
    releaseStore(std::nullopt);
    ++generation;
    exchange.abort();
    state = State::Idle;
}

} // namespace Vaziv::Bluesky
