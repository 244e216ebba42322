// Pictures on the wire under today's interface: the exact bytes of an upload, the flows against the
// local service (one request, segments with processing, descriptions, the post with its media ids),
// what a second attempt sends again, and the service's checks.
#include "ImageFixtures.h"
#include "ImagePreparation.h"
#include "LocalServiceFixture.h"
#include "LocalServiceHttp.h"
#include "MediaUpload.h"
#include "TestSupport.h"
#include "TwitterAccount.h"
#include "TwitterLib.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QOAuth1Signature>
#include <QtTest>

using namespace Vaziv::Media;
using namespace TestSupport;

namespace {

// Fixed PIN that init gives the local service and login hands back as AccessPIN to finish the
// authorization step.
const QString Pin = QStringLiteral("2718281");

// Fills only bytes, mime type, animation flag and description; every other field of UploadItem
// keeps its default-constructed value.
UploadItem itemOf(const QByteArray &bytes, const QByteArray &mime, bool animated, const QString &alt = {})
{
    UploadItem item;
    item.bytes = bytes;
    item.mimeType = mime;
    item.animated = animated;
    item.altText = alt;
    return item;
}

// Recomputes the signature of `request` from the parameters of its own Authorization line.
bool signatureHolds(const Vaziv::Http::OutgoingRequest &request, const QString &tokenSecret)
{
    // Header values arrive percent-encoded and are decoded so the reference signer works from raw
    // values.
    const QList<QPair<QString, QString>> params = authorizationParams(request.authorization);
    QMultiMap<QString, QVariant> signedParams;
    QString signature;
    for (const auto &[name, value] : params) {
        const QString decoded = QUrl::fromPercentEncoding(value.toLatin1());
        // The signature itself is not a signed parameter; it is kept aside for the final
        // comparison.
        if (name == u"oauth_signature")
            signature = decoded;
        else
            signedParams.insert(name, decoded);
    }
    // Query items belong in the signature base, so they are added decoded and then stripped from
    // the URL, leaving the base URL bare. The STATUS GET depends on this. Request bodies are never
    // added.
    QUrl url(request.url);
    const QUrlQuery query(url);
    for (const auto &[name, value] : query.queryItems(QUrl::FullyDecoded))
        signedParams.insert(name, value);
    url.setQuery(QString());
    // Only GET and POST are told apart; any other method is signed as POST.
    const auto method = request.method == "GET" ? QOAuth1Signature::HttpRequestMethod::Get
                                                : QOAuth1Signature::HttpRequestMethod::Post;
    QOAuth1Signature reference(url, ConsumerSecret, tokenSecret, method, signedParams);
    // Compares the base64 HMAC-SHA1 of the rebuilt base string with the decoded value from the
    // header.
    return QString::fromLatin1(reference.hmacSha1().toBase64()) == signature;
}

} // namespace

// Most tests run against a local service started fresh for each test function; uploadBytes,
// otherRequests and postBody build requests offline.
class tst_MediaUpload : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void uploadBytes();
    void otherRequests();
    void postBody_data();
    void postBody();
    void multipartRoundTrip();
    void multipartMalformed_data();
    void multipartMalformed();
    void flows_data();
    void flows();
    void secondAttemptSendsOnlyTheRest();
    void serviceClockFollowed();
    void serviceChecks_data();
    void serviceChecks();
    void stillOverFiveMegabytesIsMadeToFit();

private:
    /// A client logged in to the local service under today's interface.
    std::unique_ptr<TwitterCli> login();
    // Starts the uploader and waits up to 20 s for finished. It returns false on timeout,
    // otherwise the signal's first argument.
    bool upload(MediaUploader &uploader, const QList<UploadItem> &items);

    // Created in init and destroyed in cleanup, so no upload counts or media ids carry over
    // between test functions.
    std::unique_ptr<LocalService> service;
};

// The API version is set before the service starts and before any client exists, so both use the
// version 2 paths. A failed start aborts the test function through QVERIFY2.
void tst_MediaUpload::init()
{
    qputenv("VAZIV_API_VERSION", "2");
    QString error;
    service = startLocalService(&error);
    QVERIFY2(service, qPrintable(error));
    service->setFixedPin(Pin);
    service->setAnnouncePinOnIssue(true);
}

// The service goes first, then all three variables are cleared so a base set by one test, such as
// uploadBytes, never leaks into the next.
void tst_MediaUpload::cleanup()
{
    service.reset();
    qunsetenv("VAZIV_API_VERSION");
    qunsetenv("VAZIV_API_BASE");
    qunsetenv("VAZIV_WEB_BASE");
}

// Runs request token, then access token with the fixed PIN. Each step waits up to 5 s for a new
// reqDone and needs status 200; any failure returns null, which callers QVERIFY.
std::unique_ptr<TwitterCli> tst_MediaUpload::login()
{
    auto cli = std::make_unique<TwitterCli>(ConsumerKey, ConsumerSecret);
    cli->RefURL = QStringLiteral("https://maker.example.org");
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    cli->RequestToken();
    if (!done.wait(5000) || cli->LastHttpStatus != 200)
        return nullptr;
    cli->AccessPIN = Pin;
    cli->RequestAccess();
    if (!done.wait(5000) || cli->LastHttpStatus != 200)
        return nullptr;
    return cli;
}

bool tst_MediaUpload::upload(MediaUploader &uploader, const QList<UploadItem> &items)
{
    QSignalSpy finished(&uploader, &MediaUploader::finished);
    uploader.start(items);
    if (!finished.wait(20000))
        return false;
    return finished.first().first().toBool();
}

void tst_MediaUpload::uploadBytes()
{
    // Pointing the client at api.x.com fixes the Host line, so the whole request can be compared
    // byte for byte without the service.
    qputenv("VAZIV_API_BASE", "https://api.x.com");
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    cli.SetStoredLogin(QStringLiteral("1234-token"), QStringLiteral("token-secret"));
    cli.RefURL = QStringLiteral("https://maker.example.org");
    MediaUploader uploader(&cli);
    // The 8-byte PNG signature plus "small" gives 13 bytes; the length is given explicitly.
    const QByteArray png("\x89PNG\r\n\x1a\nsmall", 13);
    // A fixed boundary makes the body predictable.
    const auto request = uploader.buildUpload(itemOf(png, "image/png", false), "b0und4ry");
    // The category part comes before the media part, each delimited by CRLF, and the closing
    // delimiter ends the body.
    const QByteArray body = "--b0und4ry\r\n"
                            "Content-Disposition: form-data; name=\"media_category\"\r\n"
                            "\r\n"
                            "tweet_image\r\n"
                            "--b0und4ry\r\n"
                            "Content-Disposition: form-data; name=\"media\"; filename=\"image.png\"\r\n"
                            "Content-Type: image/png\r\n"
                            "\r\n" +
                            png +
                            "\r\n"
                            "--b0und4ry--\r\n";
    // HTTP/1.0 with a path-only request line, headers in this exact order, a Content-Length taken
    // from the body, and the Authorization line placed verbatim before the blank line.
    const QByteArray expected = "POST /2/media/upload HTTP/1.0\r\n"
                                "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
                                "Referer: https://maker.example.org\r\n"
                                "Content-Type: multipart/form-data; boundary=b0und4ry\r\n"
                                "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n"
                                "Host: api.x.com\r\n"
                                "Content-Length: " +
                                QByteArray::number(body.size()) + "\r\n" + request.authorization.toLatin1() +
                                "\r\n\r\n" + body;
    QCOMPARE(Vaziv::Http::requestBytes(request), expected);
    // The body is not form data: the base string holds the protocol's parameters alone.
    QCOMPARE(authorizationParam(request.authorization, QStringLiteral("oauth_token")),
             QStringLiteral("1234-token"));
    QVERIFY(request.authorization.startsWith(u"Authorization: OAuth oauth_consumer_key=\""));
    QVERIFY(signatureHolds(request, QStringLiteral("token-secret")));
    // An animated GIF goes in its own category.
    QVERIFY(uploader.buildUpload(itemOf("GIF89a", "image/gif", true), "b")
                .body.contains("\r\n\r\ntweet_gif\r\n"));
}

// Builds the segmented-upload, status and description requests offline and checks each one's URL,
// exact body and signature.
void tst_MediaUpload::otherRequests()
{
    qputenv("VAZIV_API_BASE", "https://api.x.com");
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    cli.SetStoredLogin(QStringLiteral("1234-token"), QStringLiteral("token-secret"));
    MediaUploader uploader(&cli);
    // 6,000,000 bytes are only there to appear as total_bytes in the initialize JSON.
    const UploadItem gif = itemOf(QByteArray(6'000'000, 'x'), "image/gif", true);
    struct Case
    {
        Vaziv::Http::OutgoingRequest request;
        QString url;
        QByteArray body;
    };
    const QList<Case> cases = {
        {uploader.buildInitialize(gif), QStringLiteral("https://api.x.com/2/media/upload/initialize"),
         "{\"media_type\":\"image/gif\",\"total_bytes\":6000000,\"media_category\":\"tweet_gif\"}"},
        {uploader.buildAppend(QStringLiteral("77"), 2, "abc", "B"),
         QStringLiteral("https://api.x.com/2/media/upload/77/append"),
         "--B\r\nContent-Disposition: form-data; "
         "name=\"segment_index\"\r\n\r\n2\r\n--B\r\nContent-Disposition: "
         "form-data; name=\"media\"; filename=\"segment\"\r\nContent-Type: "
         "application/octet-stream\r\n\r\nabc\r\n"
         "--B--\r\n"},
        {uploader.buildFinalize(QStringLiteral("77")),
         QStringLiteral("https://api.x.com/2/media/upload/77/finalize"), ""},
        {uploader.buildStatus(QStringLiteral("77")),
         QStringLiteral("https://api.x.com/2/media/upload?command=STATUS&media_id=77"), ""},
        {uploader.buildMetadata(QStringLiteral("77"), QStringLiteral("A \"cat\"\non a mat")),
         QStringLiteral("https://api.x.com/2/media/metadata"),
         "{\"id\":\"77\",\"metadata\":{\"alt_text\":{\"text\":\"A \\\"cat\\\"\\non a mat\"}}}"},
    };
    for (const Case &c : cases) {
        QCOMPARE(c.request.url, c.url);
        QCOMPARE(c.request.body, c.body);
        QVERIFY2(signatureHolds(c.request, QStringLiteral("token-secret")), qPrintable(c.url));
    }
    // The question about processing is a GET whose query is signed; the end of an upload has no body type.
    QCOMPARE(cases[3].request.method, QByteArray("GET"));
    // cases[2] is finalize: no Content-Type, but an explicit Content-Length of 0.
    QVERIFY(!Vaziv::Http::requestBytes(cases[2].request).contains("Content-Type"));
    QVERIFY(Vaziv::Http::requestBytes(cases[2].request).contains("\r\nContent-Length: 0\r\n"));
}

// Media ids go into the JSON as strings, and without ids the media object is left out.
void tst_MediaUpload::postBody_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("text-only") << QStringList() << QByteArray("{\"text\":\"Hello\"}");
    QTest::newRow("one") << QStringList{QStringLiteral("1146654567674912769")}
                         << QByteArray(
                                "{\"text\":\"Hello\",\"media\":{\"media_ids\":[\"1146654567674912769\"]}}");
    QTest::newRow("two") << QStringList{QStringLiteral("1"), QStringLiteral("2")}
                         << QByteArray("{\"text\":\"Hello\",\"media\":{\"media_ids\":[\"1\",\"2\"]}}");
}

void tst_MediaUpload::postBody()
{
    QFETCH(QStringList, ids);
    QFETCH(QByteArray, body);
    TwitterCli cli(ConsumerKey, ConsumerSecret);
    cli.SetStoredLogin(QStringLiteral("t"), QStringLiteral("s"));
    QCOMPARE(cli.buildSendTwit(QStringLiteral("Hello"), ids).body, body);
    // The overload without ids must produce the same body as an empty list.
    if (ids.isEmpty()) // as it always was
        QCOMPARE(cli.buildSendTwit(QStringLiteral("Hello")).body, body);
}

void tst_MediaUpload::multipartRoundTrip()
{
    const QByteArray picture = encodedImage(noiseImage(32, 32), "png");
    // The boundary is chosen with the parts in view: 40 bytes long and absent from the picture.
    const QByteArray boundary = newBoundary({picture});
    QCOMPARE(boundary.size(), 40);
    QVERIFY(!picture.contains(boundary));
    const QByteArray body = multipartBody(
        {{"media_category", "tweet_image", {}, {}}, {"media", picture, "image.png", "image/png"}}, boundary);
    const QByteArray type = "multipart/form-data; boundary=" + boundary;
    QCOMPARE(LocalServiceHttp::multipartBoundary(type), boundary);
    // The boundary parameter is found in a type of any letter case, after other parameters, with
    // its quotes removed, giving "a b".
    QCOMPARE(LocalServiceHttp::multipartBoundary("Multipart/Form-Data; charset=x; boundary=\"a b\""),
             QByteArray("a b"));
    const auto parts = LocalServiceHttp::parseMultipart(body, boundary);
    QVERIFY(parts);
    QCOMPARE(parts->size(), 2);
    QCOMPARE(parts->at(0).name, QByteArray("media_category"));
    QCOMPARE(parts->at(0).data, QByteArray("tweet_image"));
    // A part with no filename has a null filename, not an empty one.
    QVERIFY(parts->at(0).filename.isNull());
    QCOMPARE(parts->at(1).filename, QByteArray("image.png"));
    QCOMPARE(parts->at(1).contentType, QByteArray("image/png"));
    QCOMPARE(parts->at(1).data, picture);
}

// Each row breaks one rule of multipart form data, including a missing closing delimiter, bare LF
// line ends and an unclosed quote. The parser must reject all of them.
void tst_MediaUpload::multipartMalformed_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray part = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    QTest::newRow("no-closing") << part;
    QTest::newRow("no-delimiter") << QByteArray("just bytes");
    QTest::newRow("no-name") << QByteArray("--B\r\nContent-Disposition: form-data\r\n\r\nx\r\n--B--\r\n");
    QTest::newRow("not-form-data") << QByteArray(
        "--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--B--\r\n");
    QTest::newRow("no-disposition") << QByteArray("--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--\r\n");
    QTest::newRow("header-not-ended")
        << QByteArray("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n--B--\r\n");
    QTest::newRow("bare-lf") << QByteArray("--B\nContent-Disposition: form-data; name=\"a\"\n\nx\n--B--\n");
    QTest::newRow("unclosed-quote") << QByteArray(
        "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--\r\n");
}

void tst_MediaUpload::multipartMalformed()
{
    QFETCH(QByteArray, body);
    QVERIFY(!LocalServiceHttp::parseMultipart(body, "B"));
}

void tst_MediaUpload::flows_data()
{
    QTest::addColumn<QList<UploadItem>>("items");
    const QByteArray png = encodedImage(cornerImage(), "png");
    const QByteArray jpeg = encodedImage(noiseImage(200, 100), "jpeg");
    const QByteArray webp = encodedImage(cornerImage(), "webp");
    QTest::newRow("one-described") << QList<UploadItem>{
        itemOf(png, "image/png", false, QStringLiteral("A red corner"))};
    QTest::newRow("four-some-described") << QList<UploadItem>{
        itemOf(png, "image/png", false, QStringLiteral("first")), itemOf(jpeg, "image/jpeg", false),
        itemOf(webp, "image/webp", false),
        itemOf(png, "image/png", false, QString::fromUtf16(u"\u00e9t\u00e9 \U0001F600"))};
    // Small enough for one request, and processed before it can be posted.
    QTest::newRow("animated-gif") << QList<UploadItem>{
        itemOf(animatedGif(3), "image/gif", true, QStringLiteral("blinks"))};
    // Over the one-request size: in segments, then processed.
    QTest::newRow("animated-gif-in-segments")
        << QList<UploadItem>{itemOf(animatedGif(int(OneRequestBytes / 23) + 5000), "image/gif", true)};
}

// The service must count one upload per item. The post must then hand the service the same images
// in the same order, with matching type, size, SHA-256, description and animation flag.
void tst_MediaUpload::flows()
{
    QFETCH(QList<UploadItem>, items);
    auto cli = login();
    QVERIFY(cli);
    MediaUploader uploader(cli.get());
    QVERIFY2(upload(uploader, items), qPrintable(uploader.errorString()));
    QCOMPARE(service->mediaUploads(), items.size());
    const QStringList ids = uploader.mediaIds();
    QCOMPARE(ids.size(), items.size());

    QSignalSpy posted(service.get(), &LocalService::imagesPosted);
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    cli->SendTwit(QStringLiteral("With pictures"), ids);
    QVERIFY(done.wait(5000));
    QVERIFY2(cli->succeeded(), qPrintable(cli->errorString()));
    QCOMPARE(posted.size(), 1);
    // The second argument of imagesPosted carries the list of posted images.
    const auto images = posted.first().at(1).value<QList<LocalService::PostedImage>>();
    QCOMPARE(images.size(), items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        QCOMPARE(images[i].mimeType, items[i].mimeType);
        QCOMPARE(images[i].bytes, qint64(items[i].bytes.size()));
        QCOMPARE(images[i].sha256, QCryptographicHash::hash(items[i].bytes, QCryptographicHash::Sha256));
        QCOMPARE(images[i].altText, items[i].altText);
        QCOMPARE(images[i].animated, items[i].animated);
    }
}

// 1001 characters is one over the service's limit, so the run fails at the second description
// after both pictures are uploaded (2 uploads).
void tst_MediaUpload::secondAttemptSendsOnlyTheRest()
{
    auto cli = login();
    QVERIFY(cli);
    const QByteArray png = encodedImage(cornerImage(), "png");
    // The second description is over the service's limit: the run stops there.
    QList<UploadItem> items{itemOf(png, "image/png", false, QStringLiteral("fine")),
                            itemOf(png, "image/png", false, QString(1001, u'x'))};
    MediaUploader uploader(cli.get());
    QVERIFY(!upload(uploader, items));
    QCOMPARE(uploader.httpStatus(), 400);
    QVERIFY2(uploader.errorString().contains(u"1000 characters"), qPrintable(uploader.errorString()));
    QCOMPARE(service->mediaUploads(), 2);
    // The items the uploader hands back carry their media ids and description flags, so a retry
    // only needs to repeat what failed.
    items = uploader.items();
    QVERIFY(items[0].hasDescription);
    QVERIFY(!items[1].hasDescription);
    QVERIFY(!items[1].mediaId.isEmpty());

    items[1].altText = QStringLiteral("shorter");
    QSignalSpy steps(&uploader, &MediaUploader::step);
    QVERIFY2(upload(uploader, items), qPrintable(uploader.errorString()));
    QCOMPARE(service->mediaUploads(), 2); // nothing uploaded again
    // Exactly one step runs, and it is for index 1, the description that failed.
    QCOMPARE(steps.size(), 1);            // only the description that failed
    QCOMPARE(steps.first().at(0).toInt(), 1);

    // Past its lifetime a media id is not used: the picture goes again.
    items = uploader.items();
    // An expiry only ten seconds away already counts as used up, so the picture is uploaded again,
    // giving 3 uploads and a new id.
    items[0].expiresAt = UnixTimeUTC() + 10;
    QVERIFY(upload(uploader, items));
    QCOMPARE(service->mediaUploads(), 3);
    QVERIFY(uploader.items()[0].mediaId != items[0].mediaId);
}

void tst_MediaUpload::serviceClockFollowed()
{
    auto cli = login();
    QVERIFY(cli);
    // With the service clock an hour ahead, the client must learn a correction within 30 s of 3600
    // during the upload.
    service->setClockOffset(3600);
    MediaUploader uploader(cli.get());
    QVERIFY2(upload(uploader,
                    {itemOf(encodedImage(cornerImage(), "png"), "image/png", false, QStringLiteral("d"))}),
             qPrintable(uploader.errorString()));
    QVERIFY(qAbs(cli->clockCorrection() - 3600) < 30);
    // The post then goes by the corrected clock at once.
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    cli->SendTwit(QStringLiteral("later"), uploader.mediaIds());
    QVERIFY(done.wait(5000));
    QVERIFY2(cli->succeeded(), qPrintable(cli->errorString()));
}

// Each row names a case and a fragment the service's error must contain.
void tst_MediaUpload::serviceChecks_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("words");
    QTest::newRow("unknown-id") << QStringLiteral("unknown-id") << QStringLiteral("media IDs are invalid");
    QTest::newRow("other-login") << QStringLiteral("other-login") << QStringLiteral("media IDs are invalid");
    QTest::newRow("five") << QStringLiteral("five") << QStringLiteral("up to four");
    QTest::newRow("twice") << QStringLiteral("twice") << QStringLiteral("twice");
    QTest::newRow("not-a-picture") << QStringLiteral("not-a-picture") << QStringLiteral("not a PNG");
    QTest::newRow("still-as-gif") << QStringLiteral("still-as-gif") << QStringLiteral("tweet_gif is for");
    QTest::newRow("too-large") << QStringLiteral("too-large") << QStringLiteral("at most 5 MB");
}

void tst_MediaUpload::serviceChecks()
{
    QFETCH(QString, what);
    QFETCH(QString, words);
    auto cli = login();
    QVERIFY(cli);
    const QByteArray png = encodedImage(cornerImage(), "png");
    MediaUploader uploader(cli.get());
    // A failing check returns only from the lambda; since every call sits in a return statement,
    // the test function ends too.
    const auto refusedUpload = [&](const UploadItem &item) {
        QVERIFY(!upload(uploader, {item}));
        QCOMPARE(uploader.httpStatus(), 400);
        QVERIFY2(uploader.errorString().contains(words), qPrintable(uploader.errorString()));
    };
    if (what == u"not-a-picture")
        return refusedUpload(itemOf("not a picture at all", "image/png", false));
    if (what == u"still-as-gif")
        return refusedUpload(itemOf(png, "image/png", true));
    if (what == u"too-large") // a still picture over 5 MB in segments
        return refusedUpload(itemOf(encodedImage(noiseImage(1600, 1100), "png"), "image/png", false));

    QStringList ids;
    // An id the service never issued.
    if (what == u"unknown-id") {
        ids = {QStringLiteral("424242")};
    } else if (what == u"other-login") {
        // Media ids from a second login are refused on this login's post.
        auto other = login();
        QVERIFY(other);
        MediaUploader theirs(other.get());
        QVERIFY(upload(theirs, {itemOf(png, "image/png", false)}));
        ids = theirs.mediaIds();
    } else {
        // Five uploads succeed, and only the post refuses them. "twice" repeats the first id
        // instead.
        QList<UploadItem> items(what == u"five" ? 5 : 1, itemOf(png, "image/png", false));
        QVERIFY(upload(uploader, items));
        ids = uploader.mediaIds();
        if (what == u"twice")
            ids.append(ids.first());
    }
    QSignalSpy done(cli.get(), &TwitterCli::reqDone);
    cli->SendTwit(QStringLiteral("refused"), ids);
    QVERIFY(done.wait(5000));
    // Post refusals come back on the client with status 400 and the fragment in its error text.
    QCOMPARE(cli->LastHttpStatus, 400);
    QVERIFY2(cli->errorString().contains(words), qPrintable(cli->errorString()));
}

// The window holds a picture whole, up to 16 MiB; the service takes still pictures of 5 MB at most, so its
// account makes a version that fits from it before uploading.
void tst_MediaUpload::stillOverFiveMegabytesIsMadeToFit()
{
    auto cli = login();
    QVERIFY(cli);
    QImage noise(2000, 1500, QImage::Format_RGB32);
    // A fixed seed keeps the noise, and so the JPEG size, the same on every run.
    QRandomGenerator random(5);
    for (int y = 0; y < noise.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && noise.save(&buffer, "JPEG", 100));
    QVERIFY2(jpeg.size() > Vaziv::Media::MaxImageBytes, qPrintable(QString::number(jpeg.size())));
    Vaziv::Posting::TwitterAccount account(cli.get());
    QSignalSpy done(&account, &Vaziv::Posting::TwitterAccount::finished);
    Vaziv::Posting::Post post;
    post.text = QStringLiteral("a large photo");
    post.images = {{jpeg, "image/jpeg", QStringLiteral("noise"), noise.size(), false}};
    account.post(post);
    // Shrinking and uploading a picture this large can take long, hence the 60 s wait.
    QVERIFY(done.wait(60000));
    const auto result = done.first().first().value<Vaziv::Posting::Result>();
    QVERIFY2(result.outcome == Vaziv::Posting::Outcome::Sent, qPrintable(result.reason));
}

// A QCoreApplication provides the event loop that the signal spies and network replies need,
// without a GUI.
QTEST_GUILESS_MAIN(tst_MediaUpload)
#include "tst_mediaupload.moc"
