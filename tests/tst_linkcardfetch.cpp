// A link's card made from pages served on real sockets: what a page, its redirects and its picture may be,
// and what comes of each; nothing read from this machine's network behind a public page; everything within
// the deadline.
#include "ImageFixtures.h"
#include "LinkCard.h"
#include "LinkCardFetcher.h"
#include "LinkCardMaker.h"
#include "LocalServiceFixture.h"
#include "TestPeer.h"

#include <QImage>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

using namespace Vaziv::Bluesky;
using Failure = Vaziv::Bluesky::LinkCardFetcher::Failure;
using TestSupport::TestPeer;

namespace {

// Takes the request line up to its first CR and returns its second word, the target. For example,
// "GET /full?x=1 HTTP/1.1" gives "/full?x=1". A line with fewer than two words gives an empty
// array.
QByteArray pathOf(const QByteArray &request)
{
    const QList<QByteArray> words = request.left(request.indexOf('\r')).split(' ');
    return words.size() > 1 ? words[1] : QByteArray();
}

// Builds a complete HTTP/1.1 response whose Content-Length tells the client where the body ends.
// Content-Type is left out when type is empty, and extra, which must end with CRLF, goes in before
// the length.
QByteArray reply(const QByteArray &status, const QByteArray &type, const QByteArray &body,
                 const QByteArray &extra = {})
{
    QByteArray head = "HTTP/1.1 " + status + "\r\n";
    if (!type.isEmpty())
        head += "Content-Type: " + type + "\r\n";
    return head + extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray redirect(const QByteArray &to)
{
    // The Location is used exactly as given, so callers pass absolute, root-relative or relative
    // targets. The small body means the redirect carries content of its own.
    return reply("302 Found", "text/html", "<a href=x>moved</a>", "Location: " + to + "\r\n");
}

QByteArray page(const QByteArray &head)
{
    // A minimal document with a closed head followed by a body, so head detection finds </head>.
    return "<!doctype html><html><head>" + head + "</head><body>body</body></html>";
}

// A picture that says it is 60000 by 60000 pixels: decoded, it would take gigabytes.
QByteArray bomb()
{
    // Starts from a real small JPEG, so everything except the stated size is valid.
    QByteArray huge = TestSupport::encodedImage(TestSupport::cornerImage(), "jpeg");
    // 0xFF 0xC0 is the baseline start-of-frame marker. It is followed by a two-byte length, a
    // one-byte precision, and then height and width as big-endian 16-bit values.
    const qsizetype frame = huge.indexOf("\xFF\xC0");
    // The height sits 5 bytes past the marker.
    qToBigEndian(quint16(60000), huge.data() + frame + 5);
    // The width sits 7 bytes past the marker.
    qToBigEndian(quint16(60000), huge.data() + frame + 7);
    return huge;
}

} // namespace

// Tests the fetcher and the card maker against a local TestPeer, where serve answers each request
// by its path and base is the peer's address, used to build absolute links and picture URLs.
class tst_LinkCardFetch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void pages_data();
    void pages();
    void publicToPrivate();
    void maker();
    void firstLinks_data();
    void firstLinks();
    void localSite_data();
    void localSite();
    void privateAddresses_data();
    void privateAddresses();

private:
    void serve(const QByteArray &request, QTcpSocket *socket);
    TestPeer peer;
    QByteArray base;
};

void tst_LinkCardFetch::initTestCase()
{
    // LinkCard travels in the finished signal and is read back out of QSignalSpy as a QVariant, so
    // its metatype must be registered before any spy.
    qRegisterMetaType<Vaziv::Posting::LinkCard>();
    // Every request to the shared peer, in every test, is answered by serve.
    peer.setHandler([this](const QByteArray &request, QTcpSocket *socket) { serve(request, socket); });
    QVERIFY(peer.isListening());
    base = peer.base().toLatin1();
}

void tst_LinkCardFetch::serve(const QByteArray &request, QTcpSocket *socket)
{
    // The query is dropped before matching, so /camera.jpg?x=1 is served as /camera.jpg.
    const QByteArray path = pathOf(request).split('?').first();
    // The same JPEG answers both /camera.jpg and /untyped-binary.
    const QByteArray jpeg = TestSupport::cameraJpeg();
    QByteArray out;
    if (path == "/full")
        out = reply("200 OK", "text/html; charset=utf-8",
                    page("<title>Not this</title><meta property=\"og:title\" content=\"Full &amp; proper\">"
                         "<meta property=\"og:description\" content=\"  All   the tags. \">"
                         "<meta property=\"og:image\" content=\"" +
                         base + "/camera.jpg\">"));
    else if (path == "/camera.jpg")
        out = reply("200 OK", "image/jpeg", jpeg);
    else if (path == "/title-only")
        out = reply("200 OK", "text/html", page("<title>Just a title</title>"));
    else if (path == "/latin")
        out = reply("200 OK", "text/html; charset=windows-1252",
                    page("<title>Caf\xe9 &eacute;t\xe9 \x96 &#x263A;</title>"));
    else if (path == "/dir/relative")
        out = reply("200 OK", "text/html",
                    page("<meta property=og:image content=\"../camera.jpg?x=1\">"
                         "<title>Relative</title>"));
    else if (path == "/loop")
        out = redirect(base + "/loop");
    else if (path == "/hop1")
        out = redirect("/hop2");
    else if (path == "/hop2")
        out = redirect(base + "/hop3");
    else if (path == "/hop3")
        out = redirect("title-only");
    else if (path == "/to-ftp")
        out = redirect("ftp://127.0.0.1/file");
    else if (path == "/binary")
        out = reply("200 OK", "application/octet-stream", QByteArray(4096, '\0'));
    else if (path == "/untyped-binary")
        out = reply("200 OK", QByteArray(), jpeg);
    else if (path == "/huge" || path == "/huge-headless") {
        // 20 MiB, its head (when it has one) at the start: only the head is read.
        const QByteArray start = path == "/huge" ? "<html><head><title>Huge</title></head><body>" : "<html>";
        // 20 << 20 is 20971520 bytes of filler after the start. The /huge page closes its head
        // early, while the headless one never has a head end at all.
        out = reply("200 OK", "text/html", start + QByteArray(20 << 20, 'x'));
    } else if (path == "/drip") {
        // No Content-Length and a head that is never closed, so this reply never ends on its own.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head>");
        // The timer is the socket's child, so it goes away with the socket.
        auto *timer = new QTimer(socket);
        // A space every 50 ms means the connection is never idle, so the fetch can only end on its
        // deadline, as the TooSlow rows expect.
        connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
        timer->start(50);
        // Returns without disconnecting, so the socket stays open.
        return;
    } else if (path == "/not-an-image")
        out = reply("200 OK", "text/html",
                    page("<title>Bad picture</title><meta property=og:image content=/text.png>"));
    else if (path == "/text.png")
        out = reply("200 OK", "image/png", "this is no picture");
    else if (path == "/bomb")
        out = reply("200 OK", "text/html",
                    page("<title>Bomb</title><meta property=og:image content=/bomb.jpg>"));
    else if (path == "/bomb.jpg")
        out = reply("200 OK", "image/jpeg", bomb());
    else if (path == "/big-image")
        out =
            reply("200 OK", "text/html", page("<title>Big</title><meta property=og:image content=/big.png>"));
    else if (path == "/big.png")
        out = reply("200 OK", "image/png", QByteArray(6 << 20, 'p'));
    else
        out = reply("404 Not Found", "text/html", "<title>Not here</title>");
    // Every other path, including the 404 default, writes its whole reply at once.
    socket->write(out);
    // disconnectFromHost closes the connection only after the pending data has been written.
    socket->disconnectFromHost();
}

void tst_LinkCardFetch::pages_data()
{
    // Each row gives a path on the peer, the failure expected in finished, the card's title and
    // description, and whether a thumbnail comes with it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("thumb");
    // The og:title's &amp; is decoded and the description's runs of spaces fold. The image is an
    // absolute URL on the same peer.
    QTest::newRow("open-graph") << "/full" << Failure::None << "Full & proper"
                                << "All the tags." << true;
    QTest::newRow("title-only") << "/title-only" << Failure::None << "Just a title" << QString() << false;
    // Raw bytes are read with the header's windows-1252, and entities are decoded alongside them.
    QTest::newRow("windows-1252") << "/latin" << Failure::None
                                  << QStringLiteral("Caf\u00e9 \u00e9t\u00e9 \u2013 \u263a") << QString()
                                  << false;
    QTest::newRow("relative-image") << "/dir/relative" << Failure::None << "Relative" << QString() << true;
    // /hop1 goes root-relative to /hop2, then absolute to /hop3, then relative to title-only,
    // which resolves to /title-only: three redirects of three kinds.
    QTest::newRow("three-redirects") << "/hop1" << Failure::None << "Just a title" << QString() << false;
    // Each hop points back to /loop, so the fetch gives up as NotFound once MaxRedirects redirects
    // have been followed.
    QTest::newRow("redirect-loop") << "/loop" << Failure::NotFound << QString() << QString() << false;
    // A redirect to a scheme other than HTTP ends as NotWebPage.
    QTest::newRow("other-scheme") << "/to-ftp" << Failure::NotWebPage << QString() << QString() << false;
    QTest::newRow("404") << "/missing" << Failure::NotFound << QString() << QString() << false;
    // /binary declares octet-stream. /untyped-binary declares nothing and sends JPEG bytes, so
    // only the content itself can be judged.
    QTest::newRow("binary") << "/binary" << Failure::NotWebPage << QString() << QString() << false;
    QTest::newRow("untyped-binary") << "/untyped-binary" << Failure::NotWebPage << QString() << QString()
                                    << false;
    // The head ends near the start, so the card comes even though the body is 20 MiB.
    QTest::newRow("20-MiB") << "/huge" << Failure::None << "Huge" << QString() << false;
    // With no head end anywhere in 20 MiB, the fetch ends as TooLarge.
    QTest::newRow("20-MiB-headless") << "/huge-headless" << Failure::TooLarge << QString() << QString()
                                     << false;
    QTest::newRow("drips") << "/drip" << Failure::TooSlow << QString() << QString() << false;
    // This row and the next two keep the card but lose the picture: bytes that are no image, a
    // frame that claims 60000 by 60000 pixels, and a 6 MiB file.
    QTest::newRow("not-an-image") << "/not-an-image" << Failure::None << "Bad picture" << QString() << false;
    QTest::newRow("decompression-bomb") << "/bomb" << Failure::None << "Bomb" << QString() << false;
    QTest::newRow("image-over-5-MiB") << "/big-image" << Failure::None << "Big" << QString() << false;
}

void tst_LinkCardFetch::pages()
{
    QFETCH(QString, path);
    QFETCH(Failure, failure);
    QFETCH(QString, title);
    QFETCH(QString, description);
    QFETCH(bool, thumb);

    // Cleared so the request checks below see only this row's traffic.
    peer.requests.clear();
    LinkCardFetcher fetcher;
    // With a deadline of 1500 ms, the clock check allows 1000 ms over it, and the spy waits up to
    // 4000 ms.
    fetcher.setDeadline(1500);
    QSignalSpy finished(&fetcher, &LinkCardFetcher::finished);
    QElapsedTimer clock;
    clock.start();
    const QString link = QString::fromLatin1(base) + path;
    fetcher.fetch(link);
    QVERIFY(finished.wait(4000));
    QVERIFY(clock.elapsed() < 2500);
    const auto card = finished.at(0).at(0).value<Vaziv::Posting::LinkCard>();
    // finished carries the card, the failure and a message. The card is null exactly when a
    // failure is reported, and the message is empty exactly when none is.
    QCOMPARE(finished.at(0).at(1).value<Failure>(), failure);
    QCOMPARE(card.isNull(), failure != Failure::None);
    QCOMPARE(finished.at(0).at(2).toString().isEmpty(), failure == Failure::None);
    if (failure == Failure::None)
        QCOMPARE(card.uri, link);
    QCOMPARE(card.title, title);
    QCOMPARE(card.description, description);
    QCOMPARE(!card.thumb.bytes.isEmpty(), thumb);
    if (thumb) {
        // Prepared as pictures are: decoded, upright, without the camera's position, within the blob limit.
        QVERIFY(card.thumb.bytes.size() <= 1'000'000);
        QVERIFY(!card.thumb.bytes.contains(TestSupport::GpsMarker));
        QVERIFY(!QImage::fromData(card.thumb.bytes).isNull());
        QCOMPARE(card.thumb.mimeType, QByteArray("image/jpeg"));
    }
    QVERIFY(!peer.requests.isEmpty());
    // Every request, including each redirect and the picture, carries the program's User-Agent.
    for (const QByteArray &request : std::as_const(peer.requests))
        QVERIFY2(request.contains("\r\nUser-Agent: Vaziv/"), request.constData());
    if (path == "/loop")
        QCOMPARE(peer.requests.size(), 1 + LinkCardFetcher::MaxRedirects);
    if (path == "/dir/relative")
        QCOMPARE(pathOf(peer.requests.last()), QByteArray("/camera.jpg?x=1"));
}

void tst_LinkCardFetch::publicToPrivate()
{
    // 127.0.0.2 stands for a public server here; the page it redirects to, on 127.0.0.1, is this machine's.
    TestPeer outside([this](const QByteArray &, QTcpSocket *socket) {
        socket->write(redirect(base + "/title-only"));
        socket->disconnectFromHost();
    });
    if (!outside.listenOn(QHostAddress(QStringLiteral("127.0.0.2"))))
        QSKIP("127.0.0.2 cannot be listened on here");
    peer.requests.clear();
    LinkCardFetcher fetcher;
    fetcher.isPrivate = [](const QHostAddress &a) { return a != QHostAddress(QStringLiteral("127.0.0.2")); };
    QSignalSpy finished(&fetcher, &LinkCardFetcher::finished);
    fetcher.fetch(outside.base(QStringLiteral("127.0.0.2")) + QStringLiteral("/page"));
    QVERIFY(finished.wait(4000));
    // The redirect to a private address is refused without connecting: one request reaches outside
    // and none reaches peer.
    QCOMPARE(finished.at(0).at(1).value<Failure>(), Failure::PrivateNetwork);
    QCOMPARE(outside.requests.size(), 1);
    QVERIFY(peer.requests.isEmpty());

    // A public page's picture may not come from there either; the card goes without it.
    outside.setHandler([this](const QByteArray &, QTcpSocket *socket) {
        socket->write(reply(
            "200 OK", "text/html",
            page("<title>Outside</title><meta property=og:image content=\"" + base + "/camera.jpg\">")));
        socket->disconnectFromHost();
    });
    // The same fetcher fetches again, so its result is the spy's second entry.
    fetcher.fetch(outside.base(QStringLiteral("127.0.0.2")) + QStringLiteral("/page"));
    QVERIFY(finished.wait(4000));
    const auto card = finished.at(1).at(0).value<Vaziv::Posting::LinkCard>();
    QCOMPARE(card.title, QStringLiteral("Outside"));
    // The card still comes, only without a thumbnail, and nothing was asked of the private peer.
    QVERIFY(card.thumb.bytes.isEmpty());
    QVERIFY(peer.requests.isEmpty());
}

void tst_LinkCardFetch::maker()
{
    using State = LinkCardMaker::State;
    peer.requests.clear();
    LinkCardMaker maker;
    // A long deadline, so the outcomes here follow from the maker's own rules rather than from
    // time running out.
    maker.setFetchDeadline(10000);
    const QString title = QString::fromLatin1(base) + QStringLiteral("/title-only");
    Vaziv::Posting::LinkCard given;
    int answers = 0;
    // send asks for the card to post with, lets the maker wait at most waitMs for it, and returns
    // true once answers has grown within 5 s.
    const auto send = [&](int waitMs = LinkCardMaker::SendWaitMs) {
        const int before = answers;
        maker.cardForSend(
            this,
            [&](const Vaziv::Posting::LinkCard &card) {
                given = card;
                ++answers;
            },
            waitMs);
        return QTest::qWaitFor([&] { return answers > before; }, 5000);
    };

    // Typed: nothing is fetched until typing rests, then once while the text keeps the link.
    maker.setText(QStringLiteral("see ") + title);
    // Right after the link appears the state is Coming, before any request is made.
    QCOMPARE(maker.state(), State::Coming);
    maker.setText(QStringLiteral("see ") + title + QStringLiteral(" now"));
    QTRY_COMPARE(maker.state(), State::Ready);
    // An edit that keeps the link does not start a second fetch: once typing rests, exactly one
    // request is made.
    QCOMPARE(peer.requests.size(), 1);
    maker.setText(QStringLiteral("see ") + title + QStringLiteral(" now, please"));
    QCOMPARE(maker.state(), State::Ready);
    // The ready card is handed over without another request.
    QVERIFY(send());
    QCOMPARE(given.title, QStringLiteral("Just a title"));
    QCOMPARE(peer.requests.size(), 1);

    // Pictures take its place while they are there; left out, it stays out for this link.
    maker.setHasPictures(true);
    QCOMPARE(maker.state(), State::GivenWay);
    QVERIFY(send());
    QVERIFY(given.isNull());
    maker.setHasPictures(false);
    // Once removed, the card stays out even after the pictures are gone.
    maker.remove();
    QCOMPARE(maker.state(), State::Removed);
    QVERIFY(send());
    QVERIFY(given.isNull());

    // A send while the card is coming fetches at once, without waiting for the rest.
    maker.setText(QString::fromLatin1(base) + QStringLiteral("/full"));
    QCOMPARE(maker.state(), State::Coming);
    // This send does not wait for typing to rest; it fetches /full at once.
    QVERIFY(send());
    QCOMPARE(given.title, QStringLiteral("Full & proper"));
    QVERIFY(!given.thumb.bytes.isEmpty());

    // A page too slow: the post goes without the card while it is still coming, and its late end changes
    // nothing given.
    maker.setText(QString::fromLatin1(base) + QStringLiteral("/drip"));
    // Waits only 300 ms, while /drip never finishes.
    QVERIFY(send(300));
    QVERIFY(given.isNull());
    QCOMPARE(maker.state(), State::Coming);
    // The sends for the typed link, the pictures, the removed card, /full and /drip make five, so
    // each send was answered exactly once.
    QCOMPARE(answers, 5);

    // No card: why, for the tool tip.
    maker.setText(QString::fromLatin1(base) + QStringLiteral("/missing"));
    QTRY_COMPARE(maker.state(), State::NoCard);
    // why() carries the HTTP status, for the tool tip.
    QVERIFY(maker.why().contains(QStringLiteral("404")));

    // Off: nothing is fetched at all.
    peer.requests.clear();
    // Disabled before the text is set, so the link is never fetched.
    maker.setEnabled(false);
    maker.setText(QStringLiteral("see ") + title);
    QCOMPARE(maker.state(), State::Off);
    QVERIFY(send());
    QVERIFY(given.isNull());
    // Waiting past RestMs with a margin shows that no fetch was merely delayed.
    QTest::qWait(LinkCardMaker::RestMs + 200);
    QVERIFY(peer.requests.isEmpty());
}

void tst_LinkCardFetch::firstLinks_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("link");
    QTest::newRow("none") << "no link here" << QString();
    // A bare host with a path is given https.
    QTest::newRow("bare-host") << "read example.com/a today"
                               << "https://example.com/a";
    QTest::newRow("first-of-two") << "https://one.example/x and https://two.example/y"
                                  << "https://one.example/x";
    // The sentence's closing period is left out of the link.
    QTest::newRow("loopback") << "try http://127.0.0.1:8470/pages/full."
                              << "http://127.0.0.1:8470/pages/full";
    // The first link wins even when it is a bare host ahead of a full URL.
    QTest::newRow("localhost-after-link") << "example.org then http://localhost/x"
                                          << "https://example.org";
    // The closing parenthesis is not part of the link.
    QTest::newRow("in-parentheses") << "(see http://localhost:8470/a)"
                                    << "http://localhost:8470/a";
    // A scheme with nothing after it is no link.
    QTest::newRow("scheme-alone") << "http:// nothing" << QString();
}

void tst_LinkCardFetch::firstLinks()
{
    QFETCH(QString, text);
    QFETCH(QString, link);
    QCOMPARE(firstLink(text), link);
}

void tst_LinkCardFetch::localSite_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("thumb");
    const QString full = QStringLiteral("Caf\u00e9 notes: a page with a card");
    // These are the local service's pages under /pages/. "moved" ends on the same page as "full",
    // so it shares full's title and picture.
    QTest::newRow("full") << "full" << Failure::None << full << true;
    QTest::newRow("plain") << "plain" << Failure::None << "A page without Open Graph" << false;
    QTest::newRow("moved") << "moved" << Failure::None << full << true;
    QTest::newRow("slow") << "slow" << Failure::TooSlow << QString() << false;
    // The page is read, but its picture is left out.
    QTest::newRow("large-picture") << "large-picture" << Failure::None << "A picture too large" << false;
}

void tst_LinkCardFetch::localSite()
{
    QFETCH(QString, page);
    QFETCH(Failure, failure);
    QFETCH(QString, title);
    QFETCH(bool, thumb);
    QString error;
    // Each row starts its own LocalService, which the unique_ptr ends with the row.
    const std::unique_ptr<LocalService> service = TestSupport::startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    LinkCardFetcher fetcher;
    fetcher.setDeadline(1500);
    QSignalSpy finished(&fetcher, &LinkCardFetcher::finished);
    // The port differs on each start, so the URL is built from serverPort.
    fetcher.fetch(QStringLiteral("http://127.0.0.1:%1/pages/%2").arg(service->serverPort()).arg(page));
    QVERIFY(finished.wait(4000));
    const auto card = finished.at(0).at(0).value<Vaziv::Posting::LinkCard>();
    QCOMPARE(finished.at(0).at(1).value<Failure>(), failure);
    QCOMPARE(card.title, title);
    QCOMPARE(!card.thumb.bytes.isEmpty(), thumb);
}

void tst_LinkCardFetch::privateAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("isPrivate");
    for (const char *a :
         {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
          "100.64.0.1", "0.0.0.0", "::1", "::", "fd00::1", "fe80::1", "::ffff:192.168.0.1"})
        QTest::newRow(a) << QString::fromLatin1(a) << true;
    for (const char *a : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "2001:4860::8888", "::ffff:8.8.8.8"})
        QTest::newRow(a) << QString::fromLatin1(a) << false;
}

void tst_LinkCardFetch::privateAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, isPrivate);
    QCOMPARE(isPrivateAddress(QHostAddress(address)), isPrivate);
}

QTEST_MAIN(tst_LinkCardFetch)
#include "tst_linkcardfetch.moc"
