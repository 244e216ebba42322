// Pictures: a 4 MB JPEG uploaded through MediaUploader to the local service on loopback, against curl
// posting the very same multipart bytes (with a fresh signature each time) over the same loopback, the
// floor a user would reach for; and the preparation of a 12-megapixel camera photo (orientation, metadata
// dropped, encoded again), against a bare decode and encode of the same file with Qt's reader and writer.
//
// The service's address comes from VAZIV_API_BASE (http on 127.0.0.1), the application identity from
// VAZIV_CONSUMER_KEY and VAZIV_CONSUMER_SECRET; the access token is fetched with the PIN flow first.
#include "Config.h"
#include "HttpRequest.h"
#include "ImagePreparation.h"
#include "MediaUpload.h"
#include "TwitterLib.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "bench_media: %s\n", qPrintable(message));
    std::exit(1);
}

template<typename Sender, typename Signal>
bool await(Sender *sender, Signal signal, const std::function<void()> &start)
{
    bool done = false;
    QEventLoop loop;
    QObject::connect(sender, signal, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(30000);
    start();
    if (!done)
        loop.exec();
    return done;
}

QByteArray encoded(const QImage &image, const char *format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return out;
}

// A photo-like picture: smooth light with fine grain, which a JPEG encoder neither loves nor hates.
QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int grain = int(random.bounded(24));
            const int r = (x * 255 / width + grain) & 0xff;
            const int g = (y * 255 / height + grain) & 0xff;
            const int b = ((x + y) * 127 / (width + height) + 64 + grain) & 0xff;
            line[x] = 0xff000000u | quint32(r << 16) | quint32(g << 8) | quint32(b);
        }
    }
    return image;
}

// An EXIF block with orientation 6, as a phone held upright writes it.
QByteArray withExif(QByteArray jpeg)
{
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                    "\x00\x00\x00\x00",
                    26);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1");
    char length[2];
    qToBigEndian(quint16(payload.size() + 2), length);
    segment.append(length, 2);
    jpeg.insert(2, segment + payload);
    return jpeg;
}

struct Session
{
    QString token;
    QString secret;
};
Session session;
QByteArray uploadJpeg;  // about 4 MB
QByteArray cameraPhoto; // 12 megapixels
QTemporaryDir *scratch = nullptr;

Session login()
{
    TwitterCli cli(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret());
    if (!await(&cli, &TwitterCli::reqDone, [&] { cli.RequestToken(); }) || cli.LastHttpStatus != 200)
        fail(QStringLiteral("no request token (status %1)").arg(cli.LastHttpStatus));
    const QUrl base(Vaziv::Config::apiBase());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(base.port()));
    if (!socket.waitForConnected(5000))
        fail(QStringLiteral("the local service cannot be reached"));
    socket.write("GET /oauth/authorize?oauth_token=" + cli.OAuthToken.toLatin1() +
                 " HTTP/1.0\r\nHost: " + Vaziv::Http::hostValue(base) + "\r\n\r\n");
    QByteArray page;
    while (socket.waitForReadyRead(5000))
        page += socket.readAll();
    const auto pin =
        QRegularExpression(QStringLiteral("id=\"pin\">([0-9]+)<")).match(QString::fromUtf8(page));
    if (!pin.hasMatch())
        fail(QStringLiteral("the authorization page shows no PIN"));
    cli.AccessPIN = pin.captured(1);
    if (!await(&cli, &TwitterCli::reqDone, [&] { cli.RequestAccess(); }) || cli.LastHttpStatus != 200)
        fail(QStringLiteral("no access token (status %1)").arg(cli.LastHttpStatus));
    return {cli.AccessToken, cli.AccessTokenSecret};
}

std::unique_ptr<TwitterCli> loggedIn()
{
    auto cli = std::make_unique<TwitterCli>(Vaziv::Config::consumerKey(), Vaziv::Config::consumerSecret());
    cli->SetStoredLogin(session.token, session.secret);
    return cli;
}

Vaziv::Media::UploadItem item()
{
    Vaziv::Media::UploadItem it;
    it.bytes = uploadJpeg;
    it.mimeType = "image/jpeg";
    return it;
}

void BM_Upload_Vaziv(benchmark::State &state)
{
    auto cli = loggedIn();
    Vaziv::Media::MediaUploader uploader(cli.get());
    for (auto _ : state) {
        bool ok = false;
        QObject::connect(
            &uploader, &Vaziv::Media::MediaUploader::finished, &uploader, [&](bool r) { ok = r; },
            Qt::SingleShotConnection);
        if (!await(&uploader, &Vaziv::Media::MediaUploader::finished, [&] { uploader.start({item()}); }) ||
            !ok) {
            state.SkipWithError(qPrintable(uploader.errorString()));
            return;
        }
    }
}
BENCHMARK(BM_Upload_Vaziv)->Name("upload/vaziv")->UseRealTime()->Unit(benchmark::kMillisecond);

// curl with the same body and a fresh Authorization line each time; "Expect:" keeps it from waiting for
// a 100 Continue that an HTTP/1.0 service never sends.
void BM_Upload_Curl(benchmark::State &state)
{
    auto cli = loggedIn();
    Vaziv::Media::MediaUploader uploader(cli.get());
    const QByteArray boundary = Vaziv::Media::newBoundary({uploadJpeg});
    const QString bodyFile = scratch->filePath(QStringLiteral("body"));
    {
        QFile f(bodyFile);
        if (!f.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write the scratch body"));
        f.write(uploader.buildUpload(item(), boundary).body);
    }
    for (auto _ : state) {
        state.PauseTiming();
        const auto request = uploader.buildUpload(item(), boundary);
        const QStringList args{QStringLiteral("-sS"),
                               QStringLiteral("-o"),
                               QStringLiteral("/dev/null"),
                               QStringLiteral("-w"),
                               QStringLiteral("%{http_code}"),
                               QStringLiteral("-H"),
                               request.authorization,
                               QStringLiteral("-H"),
                               QStringLiteral("Content-Type: ") + request.contentType,
                               QStringLiteral("-H"),
                               QStringLiteral("Expect:"),
                               QStringLiteral("--data-binary"),
                               u'@' + bodyFile,
                               request.url};
        QProcess curl;
        state.ResumeTiming();
        curl.start(QStringLiteral("curl"), args);
        if (!curl.waitForFinished(30000) || curl.readAllStandardOutput() != "200") {
            state.SkipWithError("curl's upload was not accepted");
            return;
        }
    }
}
BENCHMARK(BM_Upload_Curl)->Name("upload/curl")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Prepare_Vaziv(benchmark::State &state)
{
    for (auto _ : state) {
        const auto result = Vaziv::Media::prepareImage(cameraPhoto);
        if (!result.image) {
            state.SkipWithError(qPrintable(result.error));
            return;
        }
        benchmark::DoNotOptimize(result.image->bytes.data());
    }
}
BENCHMARK(BM_Prepare_Vaziv)->Name("prepare/vaziv")->UseRealTime()->Unit(benchmark::kMillisecond);

// The least any preparation does: decode the file and encode the pixels again at the same quality.
void BM_Prepare_DecodeEncode(benchmark::State &state)
{
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(cameraPhoto);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QImage image = reader.read();
        const QByteArray out = encoded(image, "jpeg", 90);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Prepare_DecodeEncode)
    ->Name("prepare/decode_encode")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    scratch = &dir;
    qputenv("VAZIV_API_VERSION", "2");
    session = login();
    // About 4 MB: a JPEG of noise at 2200 x 1500.
    QImage noise(2200, 1500, QImage::Format_RGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < noise.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    uploadJpeg = encoded(noise, "jpeg", 85);
    cameraPhoto = withExif(encoded(photo(4000, 3000), "jpeg", 92));
    std::fprintf(stderr, "bench_media: upload %lld bytes, photo %lld bytes\n", qlonglong(uploadJpeg.size()),
                 qlonglong(cameraPhoto.size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
