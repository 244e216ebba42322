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
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// An EXIF block with an orientation (6 as a phone held upright writes it) and a GPS latitude.
QByteArray withExif(QByteArray jpeg, char orientation = 6)
{
    QByteArray tiff(
        "MM\x00\x2a\x00\x00\x00\x08\x00\x02\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
        "\x88\x25\x00\x04\x00\x00\x00\x01\x00\x00\x00\x26\x00\x00\x00\x00"
        "\x00\x01\x00\x02\x00\x05\x00\x00\x00\x03\x00\x00\x00\x38\x00\x00\x00\x00"
        "\x00\x00\x00\x2f\x00\x00\x00\x01\x00\x00\x00\x0c\x00\x00\x00\x01\x00\x00\x0b\xb8\x00\x00\x00\x64",
        80);
    tiff[19] = orientation;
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

template<typename Work> void timed(benchmark::State &state, Work work)
{
    for (auto _ : state) {
        const QByteArray out = work();
        if (out.isEmpty()) {
            state.SkipWithError("the picture was not prepared");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

QByteArray prepared(const QByteArray &bytes, qint64 limit = Vaziv::Media::MaxImageBytes)
{
    const auto result = Vaziv::Media::prepareImage(bytes, limit);
    return result.image ? result.image->bytes : QByteArray();
}

// The least any preparation that decodes does: decode the file and encode the pixels again.
QByteArray decodeEncode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return encoded(reader.read(), "jpeg", 90);
}

// How a picture over its limit was prepared before: decoded whole and upright, its pixels copied apart
// from what the decoder read, encoded at quality 90, then 80 and 70, then scaled down by the square root
// of the overshoot each time until it fits.
QByteArray todayShrunk(const QByteArray &bytes, qint64 limit)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QImage image = reader.read().convertToFormat(QImage::Format_RGB32);
    image =
        QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format()).copy();
    int quality = 90;
    QByteArray out = encoded(image, "jpeg", quality);
    for (int attempt = 0; attempt < 12 && out.size() > limit; ++attempt) {
        if (quality > 70) {
            quality -= 10;
        } else {
            const double factor = qBound(0.5, std::sqrt(double(limit) / double(out.size())) * 0.95, 0.95);
            image = image.scaled((QSizeF(image.size()) * factor).toSize(), Qt::KeepAspectRatio,
                                 Qt::SmoothTransformation);
        }
        out = encoded(image, "jpeg", quality);
    }
    return out.size() <= limit ? out : QByteArray();
}

// A quarter turn back (counter-clockwise) with TurboJPEG, exactly or not at all.
QByteArray turnedBack(const QByteArray &jpeg)
{
    tjhandle handle = tjInitTransform();
    tjtransform transform{};
    transform.op = TJXOP_ROT270;
    transform.options = TJXOPT_PERFECT;
    unsigned char *out = nullptr;
    unsigned long size = 0;
    QByteArray result;
    if (tjTransform(handle, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                    static_cast<unsigned long>(jpeg.size()), 1, &out, &size, &transform, 0) == 0)
        result = QByteArray(reinterpret_cast<const char *>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return result;
}

QByteArray phoneUpright; // about 4 MB, 4032 x 3024, EXIF orientation 1 with a GPS position
QByteArray phoneTurned;  // the same with orientation 6

void BM_Strip(benchmark::State &state)
{
    timed(state, [] { return prepared(phoneUpright); });
}
BENCHMARK(BM_Strip)->Name("prepare/strip")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Turn(benchmark::State &state)
{
    timed(state, [] { return prepared(phoneTurned); });
}
BENCHMARK(BM_Turn)->Name("prepare/turn")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecodeEncode(benchmark::State &state)
{
    timed(state, [] { return decodeEncode(phoneUpright); });
}
BENCHMARK(BM_DecodeEncode)->Name("prepare/decode_encode")->UseRealTime()->Unit(benchmark::kMillisecond);

// A copy of the file's bytes into memory of its own, as any preparation that returns new bytes makes.
void BM_Copy(benchmark::State &state)
{
    timed(state, [] {
        QByteArray copy(phoneUpright.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), phoneUpright.constData(), size_t(phoneUpright.size()));
        return copy;
    });
}
BENCHMARK(BM_Copy)->Name("prepare/copy")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Shrink(benchmark::State &state)
{
    timed(state, [] { return prepared(cameraPhoto, 1'000'000); });
}
BENCHMARK(BM_Shrink)->Name("shrink/vaziv")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ShrinkToday(benchmark::State &state)
{
    timed(state, [] { return todayShrunk(cameraPhoto, 1'000'000); });
}
BENCHMARK(BM_ShrinkToday)->Name("shrink/today")->UseRealTime()->Unit(benchmark::kMillisecond);

QImage shown(const QByteArray &bytes, bool upright = true)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(upright);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

// The largest difference of a colour channel between the prepared picture and the original as Qt shows
// it upright; 256 where their sizes differ.
int maxDifference(const QByteArray &original, const QByteArray &out, bool upright = true)
{
    const QImage a = shown(original, upright);
    const QImage b = shown(out, upright);
    if (a.size() != b.size() || a.isNull())
        return 256;
    int most = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *la = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *lb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            most = std::max({most, std::abs(qRed(la[x]) - qRed(lb[x])),
                             std::abs(qGreen(la[x]) - qGreen(lb[x])), std::abs(qBlue(la[x]) - qBlue(lb[x]))});
    }
    return most;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    scratch = &dir;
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
    // A phone's 12 megapixels, 4032 x 3024: whole blocks of 16, so that a quarter turn loses nothing.
    const QByteArray phone = encoded(photo(4032, 3024), "jpeg", 87);
    phoneUpright = withExif(phone, 1);
    phoneTurned = withExif(phone, 6);
    if (argc > 1 && std::strcmp(argv[1], "--pixel-difference") == 0) {
        // What was cut, and what was turned, against the original as Qt shows it upright; and what was
        // turned, turned back, against the file's own pixels: the turn moved the blocks of coefficients
        // without loss, and the decoder rounds a turned block in another order.
        const QByteArray turned = prepared(phoneTurned);
        std::printf("strip %d turn %d turned-back %d\n", maxDifference(phoneUpright, prepared(phoneUpright)),
                    maxDifference(phoneTurned, turned), maxDifference(phone, turnedBack(turned), false));
        return 0;
    }
    std::fprintf(stderr, "bench_media: upload %lld bytes, phone photo %lld bytes, camera photo %lld bytes\n",
                 qlonglong(uploadJpeg.size()), qlonglong(phoneUpright.size()), qlonglong(cameraPhoto.size()));
    qputenv("VAZIV_API_VERSION", "2");
    session = login();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
