// The chunked-body decoder on arbitrary bytes, read whole and in pieces as the exchange reads them, and on
// bodies made here from arbitrary data, which it must give back unchanged.
#include "FuzzCheck.h"
#include "HttpReply.h"

#include <QByteArray>

using namespace Vaziv::Http;

namespace {

// What any answer may say about `bytes`.
void checkAnswer(const ChunkResult &r, QByteArrayView bytes)
{
    FUZZ_CHECK(r.used >= 0 && r.used <= bytes.size());
    FUZZ_CHECK(r.data.size() <= r.used);
    switch (r.result) {
    case Parse::Complete:
        FUZZ_CHECK(r.used > 0);
        break;
    case Parse::NeedMore:
        FUZZ_CHECK(r.partialSize >= 0 && (r.partialSize == 0 || r.partialOffset >= r.used));
        FUZZ_CHECK(r.partialOffset + r.partialSize <= bytes.size());
        FUZZ_CHECK(!r.lastChunkRead || r.partialSize == 0);
        break;
    case Parse::Malformed:
        FUZZ_CHECK(r.why && *r.why);
        FUZZ_CHECK(r.partialSize == 0);
        break;
    }
}

// The decoder fed as the exchange feeds it: what arrives is appended, the used bytes dropped, the data kept.
void checkInPieces(QByteArrayView bytes, qsizetype step, const ChunkResult &whole)
{
    QByteArray buffer;
    QByteArray data;
    qsizetype used = 0;
    ChunkResult r;
    for (qsizetype at = 0; at < bytes.size() || at == 0;) {
        const qsizetype take = qMin(step, bytes.size() - at);
        buffer += bytes.sliced(at, take);
        at += take;
        r = decodeChunked(buffer);
        checkAnswer(r, buffer);
        data += r.data;
        used += r.used;
        if (r.result != Parse::NeedMore)
            break;
        // A body cut here hands on what has arrived of it, and nothing the whole would not hold.
        if (whole.result == Parse::Complete)
            FUZZ_CHECK(whole.data.startsWith(data + buffer.sliced(r.partialOffset, r.partialSize)));
        // Past the last chunk the body is whole.
        if (whole.result == Parse::Complete && r.lastChunkRead)
            FUZZ_CHECK(data == whole.data);
        buffer.remove(0, r.used);
        if (take == 0)
            break;
    }
    FUZZ_CHECK(r.result == whole.result);
    FUZZ_CHECK(data == whole.data);
    if (r.result != Parse::Malformed)
        FUZZ_CHECK(used == whole.used);
}

// A small generator of choices, seeded from the input, for the bodies made here.
class Choices
{
public:
    explicit Choices(QByteArrayView input)
    {
        for (const char c : input)
            state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    }
    unsigned next(unsigned bound)
    {
        state ^= state >> 33;
        state *= 0xFF51AFD7ED558CCDULL;
        state ^= state >> 33;
        return unsigned(state % bound);
    }

private:
    quint64 state = 0xCBF29CE484222325ULL;
};

// `payload` as a chunked body with chunk sizes, digit case, leading zeros, extensions, line ends and a
// trailer all chosen by `choose`.
QByteArray chunkedBody(QByteArrayView payload, Choices &choose)
{
    const auto lineEnd = [&choose] { return choose.next(4) == 0 ? QByteArray("\n") : QByteArray("\r\n"); };
    const auto sizeLine = [&](qsizetype size) {
        QByteArray digits = QByteArray::number(size, 16);
        if (choose.next(2))
            digits = digits.toUpper();
        digits.prepend(QByteArray(choose.next(4), '0'));
        switch (choose.next(6)) {
        case 0:
            digits += ";name=value";
            break;
        case 1:
            digits += " \t;flag";
            break;
        case 2:
            digits += ";q=\"a;b\"";
            break;
        default:
            break;
        }
        return digits + lineEnd();
    };
    QByteArray body;
    for (qsizetype at = 0; at < payload.size();) {
        const qsizetype size = qMin<qsizetype>(1 + choose.next(300), payload.size() - at);
        body += sizeLine(size);
        body += payload.sliced(at, size);
        body += lineEnd();
        at += size;
    }
    body += sizeLine(0);
    for (unsigned fields = choose.next(3); fields > 0; --fields)
        body += "X-Trailer-" + QByteArray::number(fields) + ": v" + lineEnd();
    body += lineEnd();
    return body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype step = 1 + data[0] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    const ChunkResult whole = decodeChunked(bytes);
    checkAnswer(whole, bytes);
    checkInPieces(bytes, step, whole);

    // The same bytes as the data of a body made here: they come back whole, and what follows the body is
    // left alone.
    Choices choose(bytes);
    const QByteArray body = chunkedBody(bytes, choose);
    const QByteArray after = choose.next(2) ? QByteArray("HTTP/1.0 200 OK\r\n") : QByteArray();
    const ChunkResult decoded = decodeChunked(body + after);
    FUZZ_CHECK(decoded.result == Parse::Complete);
    FUZZ_CHECK(decoded.used == body.size());
    FUZZ_CHECK(decoded.data == bytes);
    checkInPieces(body, step, decoded);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    return 0;
}
