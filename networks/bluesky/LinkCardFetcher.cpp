/*
 * Fetches a linked page and then the picture it names, and builds a link card from them, emitting
 * finished() when it ends. fetch() starts a chain: start() resolves the host and looked() judges
 * its addresses. request() opens a THttpCli exchange that writes into a CappedSink, and received()
 * decides on each write whether enough has arrived. ended() follows redirects back into start(),
 * or hands the bytes to pageRead() or imageRead(). A generation counter, raised by abort(), turns
 * every queued call, lookup and preparation of an earlier fetch into a no-op.
 */
#include "LinkCardFetcher.h"

#include "ApiExchange.h"
#include "BlueskyApi.h"
#include "HttpCli.h"
#include "ImagePreparation.h"
#include "LinkCard.h"

#include <QHostInfo>
#include <QIODevice>
#include <QLoggingCategory>

#include <functional>
#include <limits>

// Hosts and outcomes only: the address a user typed may say more than they would want in a log.
Q_LOGGING_CATEGORY(lcLinkCard, "vaziv.bluesky.card", QtInfoMsg)

namespace Vaziv::Bluesky {

namespace {

// What arrives of a reply, kept up to a limit. It never stops the exchange itself (the exchange is
// writing to it just then): it tells its owner, who ends the exchange from a later turn of the loop.
class CappedSink final : public QIODevice
{
public:
    // Opened write-only at once, so the exchange can write into it as soon as it gets it.
    CappedSink(qint64 limit, bool html, std::function<void()> wrote, QObject *parent)
        : QIODevice(parent)
        , cap(limit)
        , page(html)
        , onWrite(std::move(wrote))
    {
        open(QIODevice::WriteOnly);
    }

    QByteArray data;
    bool full = false;     ///< nothing more is needed: the head has ended, or the limit is reached
    bool overflow = false; ///< the limit was reached before the head ended
    qsizetype head = -1;   ///< where the head ends, once it has

protected:
    // Nothing is read back through the device; the owner takes data directly.
    qint64 readData(char *, qint64) override { return -1; }
    // Always reports the whole size as written, even when bytes past cap or after full are
    // dropped, so the exchange never sees a short write.
    qint64 writeData(const char *bytes, qint64 size) override
    {
        if (full)
            return size;
        const qint64 take = qMin(size, cap - data.size());
        // The last 16 bytes already held are scanned again with the new ones, so a "</head" or
        // "<body" split between two writes is still found; head is then an offset into all of
        // data.
        const qsizetype from = qMax<qsizetype>(0, data.size() - 16);
        data.append(bytes, qsizetype(take));
        if (page) {
            // Only a page is searched for its head's end; a picture simply fills up to cap.
            const qsizetype end = headEnd(QByteArrayView(data).sliced(from));
            if (end >= 0) {
                head = from + end;
                full = true;
            }
        }
        if (!full && data.size() >= cap) {
            full = true;
            overflow = true;
        }
        // The owner hears of every write, including the one that set full, and decides from that
        // whether to stop.
        onWrite();
        return size;
    }

private:
    qint64 cap;
    bool page;
    std::function<void()> onWrite;
};

// These statuses are followed only when ended() also finds a Location.
bool redirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool webAddress(const QUrl &url)
{
    return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty();
}

// What the reply says it is, or, when it says nothing, whether its first bytes look like markup.
bool webPage(const QByteArray &contentType, QByteArrayView first)
{
    QByteArray type = contentType.toLower();
    const qsizetype semicolon = type.indexOf(';');
    if (semicolon >= 0)
        type.truncate(semicolon);
    type = type.trimmed();
    if (type == "text/html" || type == "application/xhtml+xml")
        return true;
    if (!type.isEmpty())
        return false;
    // With no Content-Type, up to 512 bytes are sniffed: a zero byte means binary, and otherwise
    // the text must begin with '<' after white space.
    first = first.first(qMin<qsizetype>(first.size(), 512));
    if (first.contains('\0'))
        return false;
    const QByteArray start = first.toByteArray().trimmed();
    return start.startsWith('<');
}

} // namespace

bool isPrivateAddress(const QHostAddress &address)
{
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (address.protocol() == QAbstractSocket::IPv4Protocol || mapped) {
        const quint8 a = quint8(v4 >> 24);
        const quint8 b = quint8(v4 >> 16);
        return a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
               (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv6) || (v6[0] & 0xFE) == 0xFC ||
           (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

LinkCardFetcher::LinkCardFetcher(QObject *parent)
    : QObject(parent)
{
    // One single-shot deadline covers the whole fetch: every hop, every redirect and the picture.
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, this, &LinkCardFetcher::timedOut);
}

LinkCardFetcher::~LinkCardFetcher()
{
    abort();
}

void LinkCardFetcher::fetch(const QString &link)
{
    // A new fetch abandons the previous one without emitting for it.
    abort();
    typed = link;
    card = {};
    card.uri = link;
    redirects = 0;
    publicSeen = false;
    stage = Stage::Page;
    clock.start();
    deadline.start(deadlineMs);
    const quint64 now = generation;
    // The address is checked on a later turn of the loop, so even an immediate failure emits after
    // fetch() has returned. now lets an abort() in between cancel the check.
    QMetaObject::invokeMethod(
        this,
        [this, now] {
            if (now != generation)
                return;
            const QUrl url(typed, QUrl::StrictMode);
            if (!webAddress(url) || !url.userInfo().isEmpty())
                return fail(Failure::NotWebPage, QStringLiteral("The link is not a web page's address."));
            start(url);
        },
        Qt::QueuedConnection);
}

void LinkCardFetcher::abort()
{
    // Raising generation makes every pending queued call, lookup callback and preparation ticket
    // of the old fetch stale.
    ++generation;
    deadline.stop();
    if (lookupId >= 0)
        QHostInfo::abortHostLookup(lookupId);
    lookupId = -1;
    release();
    stage = Stage::Idle;
}

int LinkCardFetcher::remaining() const
{
    // What is left of the deadline, never below 1 ms: after 14500 ms of a 15000 ms deadline, the
    // next exchange gets 500.
    return qMax(1, deadlineMs - int(clock.elapsed()));
}

void LinkCardFetcher::start(const QUrl &url)
{
    current = url;
    // An address literal skips the lookup and counts as found.
    const QHostAddress literal(url.host());
    if (!literal.isNull())
        return looked(url, {literal}, true);
    const quint64 now = generation;
    // lookupId is kept so that abort() can cancel the lookup.
    lookupId = QHostInfo::lookupHost(url.host(), this, [this, now, url](const QHostInfo &info) {
        if (now != generation)
            return;
        lookupId = -1;
        looked(url, info.addresses(), info.error() == QHostInfo::NoError);
    });
}

void LinkCardFetcher::looked(const QUrl &url, const QList<QHostAddress> &addresses, bool found)
{
    // A name this machine cannot resolve may still be reached through a proxy, which resolves it there; only
    // what it resolves to here can be judged. Any private address among several counts: the connection
    // may take that one.
    bool privateAddress = false;
    // When the lookup failed, no address is judged, and the host counts as public for what
    // follows.
    if (found)
        for (const QHostAddress &a : addresses)
            privateAddress = privateAddress || isPrivate(a);
    // A private address is refused only after a public one has been seen in this fetch. A link
    // typed to a local machine is fetched, but a public page that redirects or points to a local
    // address is not.
    if (privateAddress && publicSeen) {
        qCInfo(lcLinkCard).noquote() << "no card:" << url.host()
                                     << "is a private address behind a public one";
        return fail(
            Failure::PrivateNetwork,
            QStringLiteral("The page leads from the internet into this machine or its local network."));
    }
    publicSeen = publicSeen || !privateAddress;
    request(url);
}

void LinkCardFetcher::request(const QUrl &url)
{
    // The previous exchange is released first, so only the one in http is listened to.
    release();
    stopping = false;
    auto *exchange = new THttpCli(this);
    http = exchange;
    exchange->URL = url.toString(QUrl::FullyEncoded);
    exchange->Agent = Vaziv::Networks::apiUserAgent();
    const bool page = stage == Stage::Page;
    exchange->Accept =
        page ? QStringLiteral("text/html,application/xhtml+xml;q=0.9,*/*;q=0.1") : QStringLiteral("image/*");
    // The exchange follows no redirects itself, so each hop goes back through start() and its
    // address check.
    exchange->FollowRelocation = false;
    // Both limits get what is left of the fetch's deadline, so no single hop outlasts it.
    exchange->Timeout = remaining();
    exchange->Deadline = remaining();
    // A page is read only as far as its head, however large it says it is; the sink stops it.
    exchange->MaxBody = page ? std::numeric_limits<qint64>::max() : MaxCardImageBytes;
    // The sink is the exchange's child and goes with it when the exchange is released.
    auto *sink = new CappedSink(
        page ? MaxPageBytes : MaxCardImageBytes, page, [this] { received(); }, exchange);
    exchange->RcvdStream = sink;
    connect(exchange, &THttpCli::OnRequestDone, this,
            [this](THttpCli *sender, THttpCli::Error) { ended(sender); });
    try {
        exchange->GetASync();
    } catch (const std::exception &) {
        release();
        const quint64 now = generation;
        QMetaObject::invokeMethod(
            this,
            [this, now] {
                if (now == generation)
                    fail(Failure::NotWebPage, QStringLiteral("The link is not a web page's address."));
            },
            Qt::QueuedConnection);
    }
}

void LinkCardFetcher::received()
{
    // stopping keeps later writes from queuing a second settle().
    if (stopping || !http)
        return;
    auto *sink = static_cast<CappedSink *>(http->RcvdStream);
    const int status = http->StatusCode();
    // A redirect's own body is nobody's page; its end decides where to go.
    if (redirectStatus(status))
        return;
    // A successful reply that is not a page is stopped at once, without waiting for more of it.
    const bool wrongKind = stage == Stage::Page && status >= 200 && status < 300 &&
                           !webPage(http->ReplyHeader("Content-Type"), sink->data);
    // Reading goes on only while the reply is successful, of the right kind and wanted by the
    // sink.
    if (!sink->full && !wrongKind && status >= 200 && status < 300)
        return;
    stopping = true;
    const quint64 now = generation;
    // The exchange cannot be stopped while it is writing into the sink, so settle() runs on a
    // later turn of the loop.
    QMetaObject::invokeMethod(
        this,
        [this, now] {
            if (now == generation)
                settle();
        },
        Qt::QueuedConnection);
}

void LinkCardFetcher::settle()
{
    if (!http)
        return;
    // Disconnecting first keeps the done signal that Abort may raise from reaching ended();
    // ended() is then called here directly.
    http->disconnect(this);
    http->Abort();
    ended(http);
}

void LinkCardFetcher::ended(THttpCli *sender)
{
    // A signal from an exchange already replaced or released is ignored.
    if (sender != http)
        return;
    auto *sink = static_cast<CappedSink *>(sender->RcvdStream);
    const int status = sender->StatusCode();
    const THttpCli::Error error = sender->error();
    const QString reason = sender->errorString();
    const QByteArray location = sender->ReplyHeader("Location");
    const QByteArray contentType = sender->ReplyHeader("Content-Type");
    // Everything is copied out before release(), which schedules the exchange and its sink for
    // deletion.
    const QByteArray bytes = sink->data;
    const bool cut = sink->full;
    const bool overflow = sink->overflow;
    release();

    if (redirectStatus(status) && !location.isEmpty()) {
        const QUrl next = Vaziv::Http::redirectTarget(current, location);
        // redirects counts the hops of one stage; pageRead() resets it for the picture.
        if (++redirects > MaxRedirects)
            return fail(Failure::NotFound,
                        QStringLiteral("The page redirects more than %1 times.").arg(MaxRedirects));
        if (!webAddress(next))
            return fail(Failure::NotWebPage,
                        QStringLiteral("The page redirects to an address that is no web page."));
        // What comes back in the clear could come from anyone on the way.
        if (current.scheme() == u"https" && next.scheme() != u"https")
            return fail(Failure::NotWebPage, QStringLiteral("The page redirects from https to plain http."));
        return start(next);
    }
    // A status of 0 skips this check and the kind check, and is left to the error checks below.
    if (status != 0 && (status < 200 || status >= 300))
        return fail(Failure::NotFound,
                    QStringLiteral("The page was not found (HTTP status %1).").arg(status));
    if (stage == Stage::Page && status != 0 && !webPage(contentType, bytes))
        return fail(Failure::NotWebPage, QStringLiteral("The link is not a web page."));
    // A page cut at its head, or at the limit, is what was wanted of it.
    if (!cut && error != THttpCli::Error::NoError && !(error == THttpCli::Error::NoBody && status != 0)) {
        if (error == THttpCli::Error::Timeout)
            return fail(Failure::TooSlow, QStringLiteral("The page was too slow to answer."));
        if (error == THttpCli::Error::ReplyTooLarge)
            return fail(Failure::TooLarge, QStringLiteral("The page is too large."));
        return fail(Failure::NotFound, QStringLiteral("The page cannot be reached: %1.").arg(reason));
    }
    // Reached with a cut body, with no error, or with NoBody after a status. A page is read even
    // when it overflowed, since its head may still name a card.
    if (stage == Stage::Page)
        return pageRead(bytes, contentType, overflow);
    // A picture that filled MaxCardImageBytes is never prepared from the truncated copy.
    if (overflow)
        return fail(Failure::TooLarge, QStringLiteral("The page's picture is too large."));
    imageRead(bytes);
}

void LinkCardFetcher::pageRead(const QByteArray &bytes, const QByteArray &contentType, bool overflow)
{
    // A charset named by Content-Type overrides what the page declares.
    const PageMetadata meta = readPageMetadata(bytes, current, charsetOf(contentType));
    // An overflowing page that gave nothing is reported as too large rather than as lacking
    // metadata.
    if (meta.empty()) {
        if (overflow)
            return fail(Failure::TooLarge, QStringLiteral("The page is too large."));
        return fail(Failure::NoMetadata, QStringLiteral("The page names no title, description or picture."));
    }
    card.title = meta.title;
    card.description = meta.description;
    if (meta.image.isEmpty())
        return done();
    // publicSeen carries over into the picture's hops, so a picture on a private address behind a
    // public page is refused; fail() then finishes the card without it.
    stage = Stage::Image;
    redirects = 0;
    start(meta.image);
}

void LinkCardFetcher::imageRead(const QByteArray &bytes)
{
    stage = Stage::Preparing;
    if (!preparer) {
        // The preparer is made once and reused, and its results come back through prepared().
        preparer = new Vaziv::Media::ImagePreparer(this);
        preparer->setMaxBytes(MaxImageBytes);
        connect(preparer, &Vaziv::Media::ImagePreparer::prepared, this, &LinkCardFetcher::prepared);
    }
    // The ticket is the generation masked to a non-negative int, so prepared() can drop the
    // results of an abandoned fetch.
    preparer->prepare(bytes, int(generation & 0x7FFFFFFF));
}

void LinkCardFetcher::prepared(int ticket, const Vaziv::Media::Preparation &result)
{
    if (stage != Stage::Preparing || ticket != int(generation & 0x7FFFFFFF))
        return;
    // The prepared bytes are checked against MaxImageBytes again; otherwise the card goes out
    // without a thumb.
    if (result.image && result.image->bytes.size() <= MaxImageBytes) {
        card.thumb.bytes = result.image->bytes;
        card.thumb.mimeType = result.image->mimeType;
        card.thumb.size = result.image->size;
    } else {
        qCInfo(lcLinkCard).noquote() << "a card goes without its picture:" << result.error;
    }
    done();
}

void LinkCardFetcher::fail(Failure failure, const QString &why)
{
    // Past the page, the card stands; only its picture is left out.
    if (stage == Stage::Image || stage == Stage::Preparing) {
        qCInfo(lcLinkCard).noquote() << "a card goes without its picture:" << why;
        return done();
    }
    // abort() runs before the emit, so a slot that calls fetch() again is not undone by it.
    abort();
    qCInfo(lcLinkCard).noquote() << "no card for a link:" << why;
    Q_EMIT finished({}, failure, why);
}

void LinkCardFetcher::done()
{
    // The card is copied before abort(), and the emit comes after it, so a slot can start the next
    // fetch at once.
    const Vaziv::Posting::LinkCard made = card;
    abort();
    Q_EMIT finished(made, Failure::None, QString());
}

void LinkCardFetcher::timedOut()
{
    // A timeout that arrives after the fetch has ended is ignored.
    if (stage == Stage::Idle)
        return;
    fail(Failure::TooSlow, QStringLiteral("The page was too slow to answer."));
}

void LinkCardFetcher::release()
{
    THttpCli *exchange = http.data();
    http.clear();
    if (!exchange)
        return;
    // Disconnecting before Abort keeps its done signal from reaching ended().
    exchange->disconnect(this);
    exchange->Abort();
    // This may run inside the exchange's own signal, so it goes on a later turn of the loop.
    exchange->deleteLater();
}

} // namespace Vaziv::Bluesky
