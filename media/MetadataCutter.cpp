#include "MetadataCutter.h"

#include <QtEndian>

#include <cstring>
#include <zlib.h>

namespace Vaziv::Media {

namespace {

using Spans = QList<std::pair<qsizetype, qsizetype>>;

const unsigned char *bytesOf(QByteArrayView v)
{
    return reinterpret_cast<const unsigned char *>(v.data());
}

void drop(Spans *dropped, qsizetype from, qsizetype length)
{
    if (dropped && length > 0)
        dropped->append({from, length});
}

bool startsWith(QByteArrayView block, const char *prefix, qsizetype length)
{
    return block.size() >= length && std::memcmp(block.data(), prefix, size_t(length)) == 0;
}

// JPEG: a start-of-image marker, then marker segments (0xFF, a code, a two-byte length that counts
// itself, the payload) up to a start of scan, whose entropy-coded data runs to the next marker that is
// neither a stuffed 0xFF00 nor a restart marker. Progressive and multi-scan files repeat tables and scans
// until the end-of-image marker.
QByteArray cutJpeg(QByteArrayView jpeg, Spans *dropped)
{
    const unsigned char *p = bytesOf(jpeg);
    const qsizetype n = jpeg.size();
    QByteArray out;
    out.reserve(n);
    out.append("\xFF\xD8", 2);
    bool sawFrame = false;
    qsizetype at = 2;
    while (true) {
        if (at >= n || p[at] != 0xFF)
            return QByteArray();
        // Fill bytes may pad any marker; they carry nothing and are not copied.
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n)
            return QByteArray();
        const unsigned char marker = p[at++];
        if (marker == 0xD9) {
            out.append("\xFF\xD9", 2);
            drop(dropped, at, n - at);
            return out;
        }
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        const bool table = marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDD ||
                           marker == 0xDC || marker == 0xDE || marker == 0xDF;
        const bool app = marker >= 0xE0 && marker <= 0xEF;
        if (!frame && !table && !app && marker != 0xDA && marker != 0xFE)
            return QByteArray(); // unknown, reserved, or a restart marker outside a scan
        if (at + 2 > n)
            return QByteArray();
        const qsizetype length = qFromBigEndian<quint16>(p + at);
        if (length < 2 || at + length > n)
            return QByteArray();
        const qsizetype payload = at + 2;
        const qsizetype payloadLength = length - 2;
        const QByteArrayView block = jpeg.sliced(payload, payloadLength);
        const qsizetype end = at + length;
        const auto keepWhole = [&] {
            out.append(char(0xFF));
            out.append(char(marker));
            out.append(jpeg.sliced(at, length));
        };
        // A fixed part kept, the rest (a thumbnail, free bytes) dropped; the length says what is left.
        const auto keepFirst = [&](qsizetype kept) {
            char head[4] = {char(0xFF), char(marker), 0, 0};
            qToBigEndian(quint16(kept + 2), head + 2);
            out.append(head, 4);
            out.append(block.first(kept));
            drop(dropped, payload + kept, payloadLength - kept);
        };
        if (app) {
            if (marker == 0xE0 && startsWith(block, "JFIF\0", 5) && payloadLength >= 14) {
                // Version, units and density; the thumbnail's size is made 0 x 0 and its pixels dropped.
                keepFirst(14);
                out[out.size() - 2] = 0;
                out[out.size() - 1] = 0;
            } else if (marker == 0xE2 && startsWith(block, "ICC_PROFILE\0", 12)) {
                keepWhole();
            } else if (marker == 0xEE && startsWith(block, "Adobe", 5) && payloadLength >= 12) {
                // Its transform flag says how the decoder turns the components into colour.
                keepFirst(12);
            } else {
                drop(dropped, payload, payloadLength);
            }
            at = end;
            continue;
        }
        if (marker == 0xFE) {
            drop(dropped, payload, payloadLength);
            at = end;
            continue;
        }
        if (marker == 0xDA && !sawFrame)
            return QByteArray();
        sawFrame = sawFrame || frame;
        keepWhole();
        at = end;
        if (marker != 0xDA)
            continue;
        // The entropy-coded data, copied as it is.
        qsizetype scan = at;
        while (true) {
            const void *ff = std::memchr(p + scan, 0xFF, size_t(n - scan));
            if (!ff)
                return QByteArray();
            scan = static_cast<const unsigned char *>(ff) - p;
            if (scan + 1 >= n)
                return QByteArray();
            const unsigned char next = p[scan + 1];
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                scan += 2;
                continue;
            }
            break;
        }
        out.append(jpeg.sliced(at, scan - at));
        at = scan;
    }
}

// PNG: the signature, then chunks of a four-byte length, a four-letter type, the data and a CRC of type
// and data, from IHDR to IEND. A type's first letter in upper case marks a chunk a decoder must
// understand; any other may be left out.
QByteArray cutPng(QByteArrayView png, Spans *dropped)
{
    static const char *const kept[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                       "cHRM", "sRGB", "iCCP", "sBIT", "pHYs"};
    const unsigned char *p = bytesOf(png);
    const qsizetype n = png.size();
    QByteArray out;
    out.reserve(n);
    out.append(png.first(8));
    qsizetype at = 8;
    bool first = true;
    while (true) {
        if (at + 12 > n)
            return QByteArray();
        const quint32 length = qFromBigEndian<quint32>(p + at);
        if (length > 0x7FFFFFFFu || qsizetype(length) > n - at - 12)
            return QByteArray();
        const char *type = png.data() + at + 4;
        for (int i = 0; i < 4; ++i) {
            const char c = type[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return QByteArray();
        }
        const qsizetype end = at + 12 + qsizetype(length);
        const quint32 crc = quint32(crc32(crc32(0L, nullptr, 0), p + at + 4, uInt(length + 4)));
        if (crc != qFromBigEndian<quint32>(p + end - 4))
            return QByteArray();
        const QByteArrayView name(type, 4);
        if (first && (name != "IHDR" || length != 13))
            return QByteArray();
        first = false;
        bool keep = false;
        for (const char *k : kept)
            keep = keep || name == k;
        if (keep) {
            out.append(png.sliced(at, end - at));
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return QByteArray(); // a critical chunk we do not know: the picture cannot be read without it
        } else {
            drop(dropped, at + 8, qsizetype(length));
        }
        at = end;
        if (name == "IEND") {
            drop(dropped, at, n - at);
            return out;
        }
    }
}

// WebP: a RIFF file of type WEBP, whose chunks are a four-character code, a little-endian size and the
// payload, padded to an even length. An extended file starts with VP8X, whose flags say which of the
// optional chunks follow.
QByteArray cutWebp(QByteArrayView webp, Spans *dropped)
{
    static const char *const kept[] = {"VP8X", "ICCP", "ANIM", "ANMF", "ALPH", "VP8 ", "VP8L"};
    const unsigned char *p = bytesOf(webp);
    const qsizetype n = webp.size();
    if (n < 20)
        return QByteArray();
    const qsizetype riffEnd = 8 + qsizetype(qFromLittleEndian<quint32>(p + 4));
    if (riffEnd > n || riffEnd < 20)
        return QByteArray();
    QByteArray out;
    out.reserve(riffEnd);
    out.append(webp.first(12));
    qsizetype at = 12;
    qsizetype flags = -1; // where the VP8X flags are in `out`
    bool first = true;
    while (at < riffEnd) {
        if (at + 8 > riffEnd)
            return QByteArray();
        const QByteArrayView name = webp.sliced(at, 4);
        const qsizetype size = qsizetype(qFromLittleEndian<quint32>(p + at + 4));
        if (size > riffEnd - at - 8)
            return QByteArray();
        const qsizetype end = at + 8 + size + (size & 1);
        if (end > riffEnd)
            return QByteArray();
        if (first && name != "VP8X" && name != "VP8 " && name != "VP8L")
            return QByteArray();
        if (first && name == "VP8X" && size < 10)
            return QByteArray();
        first = false;
        bool keep = false;
        for (const char *k : kept)
            keep = keep || name == k;
        if (keep) {
            if (name == "VP8X")
                flags = out.size() + 8;
            out.append(webp.sliced(at, end - at));
        } else {
            drop(dropped, at + 8, end - at - 8);
        }
        at = end;
    }
    drop(dropped, riffEnd, n - riffEnd);
    // EXIF (0x08) and XMP (0x04) are gone. The other flags stay as they were: the decoder reads the
    // chunks they name (a profile, alpha, animation) only when they are set, and so it still shall.
    if (flags >= 0)
        out[flags] = char(uchar(out[flags]) & ~0x0C);
    qToLittleEndian(quint32(out.size() - 8), out.data() + 4);
    return out;
}

} // namespace

CutPicture cutMetadata(QByteArrayView file)
{
    CutPicture cut;
    const auto n = file.size();
    if (n >= 3 && startsWith(file, "\xFF\xD8\xFF", 3))
        cut.bytes = cutJpeg(file, &cut.dropped);
    else if (n >= 8 && startsWith(file, "\x89PNG\r\n\x1a\n", 8))
        cut.bytes = cutPng(file, &cut.dropped);
    else if (n >= 12 && startsWith(file, "RIFF", 4) && std::memcmp(file.data() + 8, "WEBP", 4) == 0)
        cut.bytes = cutWebp(file, &cut.dropped);
    else if (n >= 6 && (startsWith(file, "GIF87a", 6) || startsWith(file, "GIF89a", 6)))
        cut.bytes = stripGifMetadata(file, &cut.dropped);
    if (cut.bytes.isNull())
        cut.dropped.clear();
    return cut;
}

QByteArray stripGifMetadata(QByteArrayView gif, QList<std::pair<qsizetype, qsizetype>> *dropped)
{
    // GIF89a (and 87a): header, logical screen descriptor with its optional colour table, then blocks
    // up to the trailer 0x3B. Extensions and image data are runs of sub-blocks, each a length byte and
    // that many bytes, ended by a zero length.
    const auto *p = bytesOf(gif);
    const qsizetype n = gif.size();
    if (n < 13 || (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0))
        return QByteArray();
    qsizetype at = 13;
    if (p[10] & 0x80)
        at += 3 * (qsizetype(1) << ((p[10] & 0x07) + 1));
    if (at > n)
        return QByteArray();
    QByteArray out(gif.first(at).toByteArray());
    // The end of the sub-blocks that start at `from`, past their zero length; -1 when cut short. Their
    // bytes, but not their lengths, go to `spans` when given.
    const auto subBlocksEnd = [&](qsizetype from, Spans *spans) -> qsizetype {
        while (from < n) {
            const unsigned char length = p[from];
            if (from + 1 + length > n)
                return -1;
            drop(spans, from + 1, length);
            from += 1 + length;
            if (length == 0)
                return from;
        }
        return -1;
    };
    Spans droppedHere;
    while (at < n) {
        const unsigned char kind = p[at];
        if (kind == 0x3B) {
            out.append(char(0x3B));
            drop(&droppedHere, at + 1, n - at - 1);
            if (dropped)
                *dropped = droppedHere;
            return out;
        }
        if (kind == 0x2C) {
            // Image descriptor: 10 bytes, an optional local colour table, the LZW code size, the data.
            if (at + 10 > n)
                return QByteArray();
            qsizetype end = at + 10;
            if (p[at + 9] & 0x80)
                end += 3 * (qsizetype(1) << ((p[at + 9] & 0x07) + 1));
            end += 1;
            if (end > n)
                return QByteArray();
            end = subBlocksEnd(end, nullptr);
            if (end < 0)
                return QByteArray();
            out.append(gif.sliced(at, end - at));
            at = end;
            continue;
        }
        if (kind != 0x21 || at + 2 > n)
            return QByteArray();
        const unsigned char label = p[at + 1];
        // Frame timing and transparency stay; plain text, comments and applications' blocks go, but the
        // loop count, which is an application block too.
        bool keep = label == 0xF9;
        if (label == 0xFF && at + 3 + 11 <= n && p[at + 2] == 11) {
            const QByteArrayView app = gif.sliced(at + 3, 11);
            keep = app == "NETSCAPE2.0" || app == "ANIMEXTS1.0";
        }
        const qsizetype end = subBlocksEnd(at + 2, keep ? nullptr : &droppedHere);
        if (end < 0)
            return QByteArray();
        if (keep)
            out.append(gif.sliced(at, end - at));
        at = end;
    }
    return QByteArray(); // no trailer
}

} // namespace Vaziv::Media
