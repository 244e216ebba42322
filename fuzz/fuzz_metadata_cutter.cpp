// The metadata cutter over any bytes. What it returns:
// - holds no byte of a dropped block: the same input with every dropped byte changed (a PNG chunk's CRC
//   made right again) gives the very same output;
// - is whole: cutting it again drops nothing and returns it unchanged;
// - decodes as the input does: where Qt's reader decodes a JPEG, PNG or WebP input, it decodes the output
//   to the same size and the same pixels (no pixel lives in a dropped block).
#include "FuzzCheck.h"
#include "MetadataCutter.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QtEndian>

#include <zlib.h>

namespace {

QImage decoded(const QByteArray &bytes, QSize *size)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    *size = reader.size();
    // A small file may claim a vast picture; those are refused before decoding in the program too.
    if (!size->isValid() || qint64(size->width()) * size->height() > 1 << 20)
        return QImage();
    return reader.read();
}

// The input with its dropped bytes changed; a PNG chunk whose data changed gets its CRC again, since the
// CRC is what frames it, not what it carries.
QByteArray tainted(const QByteArray &in, const QList<std::pair<qsizetype, qsizetype>> &dropped)
{
    QByteArray out = in;
    for (const auto &[from, length] : dropped)
        for (qsizetype i = from; i < from + length; ++i)
            out[i] = out[i] == '\0' ? '\x01' : '\0';
    if (!out.startsWith("\x89PNG\r\n\x1a\n"))
        return out;
    const auto *p = reinterpret_cast<const unsigned char *>(out.constData());
    for (const auto &[from, length] : dropped) {
        if (from < 16 || from + length + 4 > out.size())
            continue; // what follows the last chunk
        const qsizetype chunk = from - 8;
        if (qsizetype(qFromBigEndian<quint32>(p + chunk)) != length)
            continue;
        const quint32 crc = quint32(crc32(crc32(0L, nullptr, 0), p + chunk + 4, uInt(length + 4)));
        qToBigEndian(crc, out.data() + from + length);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietProgramMessages();
    // The image format plugins are found through the application.
    static int argc = 1;
    static char name[] = "fuzz_metadata_cutter";
    static char *argv[] = {name, nullptr};
    static const QCoreApplication *app = [] {
        // The decoders' warnings about damaged data would drown libFuzzer's report.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return new QCoreApplication(argc, argv);
    }();
    Q_UNUSED(app);

    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Vaziv::Media::CutPicture cut = Vaziv::Media::cutMetadata(bytes);
    if (cut.bytes.isNull()) {
        FUZZ_CHECK(cut.dropped.isEmpty());
        return 0;
    }
    FUZZ_CHECK(cut.bytes.size() <= bytes.size());
    qsizetype droppedBytes = 0;
    for (const auto &[from, length] : cut.dropped) {
        FUZZ_CHECK(from >= 0 && length > 0 && from + length <= bytes.size());
        droppedBytes += length;
    }
    FUZZ_CHECK(cut.bytes.size() <= bytes.size() - droppedBytes);

    const Vaziv::Media::CutPicture again = Vaziv::Media::cutMetadata(tainted(bytes, cut.dropped));
    FUZZ_CHECK(again.bytes == cut.bytes);

    const Vaziv::Media::CutPicture twice = Vaziv::Media::cutMetadata(cut.bytes);
    FUZZ_CHECK(twice.bytes == cut.bytes);
    FUZZ_CHECK(twice.dropped.isEmpty());

    // Qt's GIF reader reads some broken block runs otherwise than the walk follows them; the preparation
    // sends a GIF only once its first frame decodes from the walk's output, and refuses it otherwise.
    if (bytes.startsWith("GIF"))
        return 0;
    QSize inSize, outSize;
    const QImage in = decoded(bytes, &inSize);
    const QImage out = decoded(cut.bytes, &outSize);
    FUZZ_CHECK(outSize == inSize);
    if (!in.isNull()) {
        FUZZ_CHECK(!out.isNull());
        FUZZ_CHECK(out.size() == in.size());
        FUZZ_CHECK(out.convertToFormat(QImage::Format_ARGB32) == in.convertToFormat(QImage::Format_ARGB32));
    }
    return 0;
}
