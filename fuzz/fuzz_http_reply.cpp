// The reply reader on arbitrary bytes: a head read whole and as it arrives in pieces, what it says about the
// body's framing, and the request that its Location value leads to.
#include "FuzzCheck.h"
#include "HttpReply.h"
#include "HttpRequest.h"

#include <QByteArray>
#include <QUrl>

#include <cstring>

using namespace Vaziv::Http;

namespace {

// RFC 9110 section 5.6.2, written out independently of the reader: tchar.
bool isTchar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c));
}

// Field content as RFC 9110 section 5.5 allows it: visible characters, obs-text, SP and HTAB.
bool isFieldContent(QByteArrayView s)
{
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c == 0x7F))
            return false;
    }
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool sameHead(const ReplyHead &a, const ReplyHead &b)
{
    if (a.minorVersion != b.minorVersion || a.status != b.status || a.reason != b.reason ||
        a.fields.size() != b.fields.size())
        return false;
    for (qsizetype i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value)
            return false;
    return true;
}

bool sameResult(const HeadResult &a, const HeadResult &b)
{
    if (a.result != b.result)
        return false;
    if (a.result == Parse::Complete)
        return a.used == b.used && sameHead(a.head, b.head);
    if (a.result == Parse::Malformed)
        return a.why && b.why && std::strcmp(a.why, b.why) == 0;
    return true;
}

// What a complete head may hold, whatever bytes it came from.
void checkHead(const ReplyHead &head)
{
    FUZZ_CHECK(head.minorVersion >= 0 && head.minorVersion <= 9);
    FUZZ_CHECK(head.status >= 100 && head.status <= 999);
    FUZZ_CHECK(isFieldContent(head.reason));
    FUZZ_CHECK(head.fields.size() < MaxHeadLines);
    for (const HeaderField &f : head.fields) {
        FUZZ_CHECK(!f.name.isEmpty());
        FUZZ_CHECK(std::all_of(f.name.begin(), f.name.end(), isTchar));
        FUZZ_CHECK(isFieldContent(f.value));
        FUZZ_CHECK(f.value.isEmpty() || (!isBlank(f.value.front()) && !isBlank(f.value.back())));
    }

    // Written out again in the plainest form, the head reads back the same.
    QByteArray plain = "HTTP/1." + QByteArray::number(head.minorVersion) + ' ' +
                       QByteArray::number(head.status) + ' ' + head.reason + "\r\n";
    for (const HeaderField &f : head.fields)
        plain += f.name + ": " + f.value + "\r\n";
    plain += "\r\n";
    if (plain.size() <= MaxHeadBytes) {
        const HeadResult again = parseReplyHead(plain);
        FUZZ_CHECK(again.result == Parse::Complete);
        FUZZ_CHECK(again.used == plain.size());
        FUZZ_CHECK(sameHead(again.head, head));
    }
}

QList<QByteArrayView> items(QByteArrayView value)
{
    QList<QByteArrayView> list;
    for (qsizetype start = 0; start <= value.size();) {
        qsizetype comma = value.indexOf(',', start);
        if (comma < 0)
            comma = value.size();
        QByteArrayView item = value.sliced(start, comma - start);
        start = comma + 1;
        while (!item.isEmpty() && isBlank(item.front()))
            item = item.sliced(1);
        while (!item.isEmpty() && isBlank(item.back()))
            item.chop(1);
        if (!item.isEmpty())
            list.append(item);
    }
    return list;
}

// The framing against RFC 9112 section 6.3, worked out here on its own.
void checkFraming(const ReplyHead &head)
{
    const Framing f = replyFraming(head);
    if (head.status < 200 || head.status == 204 || head.status == 304) {
        FUZZ_CHECK(f.kind == BodyKind::None && !f.why);
        return;
    }
    QList<QByteArrayView> codings;
    for (const HeaderField &field : head.fields)
        if (field.name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            codings += items(field.value);
    const bool bodilessWithoutLength =
        head.status == 301 || head.status == 302 || head.status == 401 || head.status == 407;
    if (!codings.isEmpty()) {
        // Chunked last wins over any length; another coding leaves the length unknown, as no field would.
        FUZZ_CHECK(!f.why);
        if (codings.last().compare("chunked", Qt::CaseInsensitive) == 0)
            FUZZ_CHECK(f.kind == BodyKind::Chunked);
        else
            FUZZ_CHECK(f.kind == (bodilessWithoutLength ? BodyKind::None : BodyKind::UntilClose));
        return;
    }
    qint64 length = -1;
    bool bad = false;
    for (const HeaderField &field : head.fields) {
        if (field.name.compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        const QList<QByteArrayView> values = items(field.value);
        bad = bad || values.isEmpty();
        for (const QByteArrayView v : values) {
            bool digits = !v.isEmpty() && v.size() <= 18;
            for (const char c : v)
                digits = digits && c >= '0' && c <= '9';
            if (!digits) {
                bad = true;
                continue;
            }
            const qint64 n = v.toLongLong();
            bad = bad || (length >= 0 && n != length);
            length = n;
        }
    }
    if (bad) {
        FUZZ_CHECK(f.why != nullptr);
        return;
    }
    FUZZ_CHECK(!f.why);
    if (length > 0) {
        FUZZ_CHECK(f.kind == BodyKind::Length && f.length == length);
    } else if (length == 0 || bodilessWithoutLength) {
        FUZZ_CHECK(f.kind == BodyKind::None);
    } else {
        FUZZ_CHECK(f.kind == BodyKind::UntilClose);
    }
}

// A byte that may stand in a request target or a Host value without changing where a line ends or what
// the line says: visible ASCII, no blank.
bool isVisibleAscii(char c)
{
    return c > 0x20 && c < 0x7F;
}

// A Location value from the peer ends up in the next request; it must never add or split a header line.
void checkRedirect(const ReplyHead &head)
{
    const QByteArray location = head.field("Location");
    if (location.isEmpty())
        return;
    static const QUrl from(QStringLiteral("https://api.example.org:8443/oauth/request_token?x=1"));
    const QUrl next = redirectTarget(from, location);
    if (!next.isValid() ||
        (next.scheme() != QLatin1String("http") && next.scheme() != QLatin1String("https")) ||
        next.host().isEmpty())
        return;
    RequestValues values;
    values.method = "GET";
    values.url = next;
    values.version = QStringLiteral("1.0");
    values.accept = QStringLiteral("*/*");
    values.agent = QStringLiteral("agent");
    const QByteArray header = requestHeader(values);
    if (header.isNull())
        return; // refused whole, which the exchange reports
    FUZZ_CHECK(header.endsWith("\r\n\r\n"));
    const QList<QByteArray> lines = header.first(header.size() - 4).split('\n');
    FUZZ_CHECK(lines.size() == 4);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Every line but the last lost its CR LF to the split on LF; no other CR or LF is anywhere.
        const QByteArray line = i + 1 < lines.size() ? lines[i].chopped(1) : lines[i];
        FUZZ_CHECK(i + 1 == lines.size() || lines[i].endsWith('\r'));
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\0'));
    }
    const QByteArray requestLine = lines[0].chopped(1);
    FUZZ_CHECK(requestLine.startsWith("GET /") && requestLine.endsWith(" HTTP/1.0"));
    const QByteArray target = requestLine.sliced(4, requestLine.size() - 4 - 9);
    FUZZ_CHECK(std::all_of(target.begin(), target.end(), isVisibleAscii));
    FUZZ_CHECK(lines[1] == "Accept: */*\r" && lines[2] == "User-Agent: agent\r");
    FUZZ_CHECK(lines[3].startsWith("Host: "));
    const QByteArray host = lines[3].sliced(6);
    FUZZ_CHECK(!host.isEmpty() && std::all_of(host.begin(), host.end(), isVisibleAscii));
    for (const char c : {'/', '?', '#', '@', '\\'})
        FUZZ_CHECK(!host.contains(c));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets the size of the pieces in which the rest arrives.
    const qsizetype step = 1 + data[0] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const qsizetype n = bytes.size();

    // Read as it arrives: each answer is the one the bytes so far give when read whole.
    HeadResult last;
    qsizetype previous = 0;
    for (qsizetype end = qMin(step, n);; end = qMin(end + step, n)) {
        last = parseReplyHead(bytes.first(end), previous);
        FUZZ_CHECK(sameResult(last, parseReplyHead(bytes.first(end))));
        if (last.result == Parse::Complete) {
            // The head ends in what is new: the bytes before needed more.
            FUZZ_CHECK(last.used > previous && last.used <= end);
            FUZZ_CHECK(last.used <= MaxHeadBytes);
            FUZZ_CHECK(bytes.first(last.used).endsWith("\n\n") || bytes.first(last.used).endsWith("\n\r\n"));
        }
        if (last.result == Parse::Malformed)
            FUZZ_CHECK(last.why && *last.why);
        if (last.result != Parse::NeedMore || end == n)
            break;
        previous = end;
    }

    // More bytes never change a head that is complete, nor mend one that is malformed.
    const HeadResult whole = parseReplyHead(bytes);
    if (last.result == Parse::Complete)
        FUZZ_CHECK(sameResult(whole, last));
    else
        FUZZ_CHECK(whole.result == last.result);

    if (whole.result == Parse::Complete) {
        checkHead(whole.head);
        checkFraming(whole.head);
        checkRedirect(whole.head);
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    quietProgramMessages();
    return 0;
}
