// The pure halves of the exchange: the request header it writes and the reader of the reply it gets.
#include "HttpReply.h"
#include "HttpRequest.h"

#include <QtTest>

using namespace Vaziv::Http;

// Registers BodyKind with Qt's metatype system so that framing_data can declare a BodyKind column
// and framing can QFETCH it.
Q_DECLARE_METATYPE(Vaziv::Http::BodyKind)

class tst_HttpWire : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest pairs each slot with the slot of the same name plus _data: the data slot fills a
    // table, and the test slot runs once for every row in it.
    void requestHeader_data();
    void requestHeader();
    void headerRefusesLineBreaks_data();
    void headerRefusesLineBreaks();

    void heads_data();
    void heads();
    void malformedHeads_data();
    void malformedHeads();
    void framing_data();
    void framing();
    void chunks_data();
    void chunks();
    void malformedChunks_data();
    void malformedChunks();
};

namespace {

// A byte array of a literal that may hold NULs, without the terminator.
template<std::size_t N> QByteArray raw(const char (&literal)[N])
{
    // The array size N counts the terminator, so N - 1 keeps every written byte; for example,
    // raw("a\0b") has N = 4 and yields 3 bytes. Passing an explicit size also keeps the embedded
    // NULs, where reading up to the first NUL would stop early.
    return QByteArray(literal, N - 1);
}

// Fills the fields that every request row shares. Referer, extraLine and contentLength are left to
// each caller to set.
RequestValues defaults(const char *method, const char *url)
{
    RequestValues v;
    v.method = method;
    v.url = QUrl(QString::fromLatin1(url));
    v.version = QStringLiteral("1.0");
    v.accept = QStringLiteral("*/*");
    v.contentType = QStringLiteral("application/x-www-form-urlencoded");
    v.agent = QStringLiteral("Mozilla/4.0 (compatible; ICS)");
    return v;
}

// Feeds `bytes` one byte more at a time, as a socket that delivers single bytes would, and returns the
// first answer that is not "needs more" (or the last one).
HeadResult feedHeadByteByByte(const QByteArray &bytes)
{
    HeadResult r;
    // Holds the prefix size passed on the previous call, 0 before the first. Each call therefore
    // tells the parser how much of the growing buffer it has already seen, as an incremental
    // reader would.
    qsizetype previous = 0;
    for (qsizetype n = 1; n <= bytes.size(); ++n) {
        r = parseReplyHead(QByteArrayView(bytes).first(n), previous);
        if (r.result != Parse::NeedMore)
            return r;
        previous = n;
    }
    // Reached only when every byte has been fed and the answer is still NeedMore. That result is
    // returned, so the caller's Complete or Malformed check fails.
    return r;
}

// Decodes `bytes` the way the exchange does: append a byte, ask, drop what was used, keep the data.
ChunkResult feedChunksByteByByte(const QByteArray &bytes, QByteArray *data, qsizetype *used)
{
    // Holds the bytes not yet consumed. decodeChunked reads its input from the start on every
    // call, so bytes it has used must be dropped or their data would be decoded and appended
    // twice.
    QByteArray pending;
    ChunkResult r;
    for (const char c : bytes) {
        pending += c;
        r = decodeChunked(pending);
        *data += r.data;
        *used += r.used;
        if (r.result != Parse::NeedMore)
            return r;
        pending.remove(0, r.used);
    }
    return r;
}

} // namespace

// Each row gives a method, a URL, a referer, an extra line and the exact header expected. The Host
// line drops the port only when it is the scheme's default: 80 for http and 443 for https.
void tst_HttpWire::requestHeader_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QString>("referer");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QByteArray>("header");

    const QByteArray ua = "User-Agent: Mozilla/4.0 (compatible; ICS)\r\n";
    QTest::newRow("http-port-80") << QByteArray("GET") << QByteArray("http://h:80/x") << QString()
                                  << QString()
                                  << "GET /x HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: h\r\n\r\n";
    QTest::newRow("https-default") << QByteArray("GET") << QByteArray("https://h/x") << QString() << QString()
                                   << "GET /x HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: h\r\n\r\n";
    QTest::newRow("https-port-443") << QByteArray("GET") << QByteArray("https://h:443/x") << QString()
                                    << QString()
                                    << "GET /x HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: h\r\n\r\n";
    // Port 80 is not the default for https, so ":80" stays in Host.
    QTest::newRow("https-port-80") << QByteArray("GET") << QByteArray("https://h:80/x") << QString()
                                   << QString()
                                   << "GET /x HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: h:80\r\n\r\n";
    // The host name comes out in lower case, while the path keeps its case.
    QTest::newRow("http-port-8080") << QByteArray("GET") << QByteArray("http://H.Example:8080/a/b")
                                    << QString() << QString()
                                    << "GET /a/b HTTP/1.0\r\nAccept: */*\r\n" + ua +
                                           "Host: h.example:8080\r\n\r\n";
    // An IPv6 literal keeps its brackets in Host, with the port after them.
    QTest::newRow("ipv6") << QByteArray("GET") << QByteArray("http://[::1]:81/") << QString() << QString()
                          << "GET / HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: [::1]:81\r\n\r\n";
    // An empty path becomes "/". The query keeps its percent-encoding, and the fragment is left
    // out of the request line.
    QTest::newRow("no-path-query") << QByteArray("GET") << QByteArray("http://h?a=b%20c#frag") << QString()
                                   << QString()
                                   << "GET /?a=b%20c HTTP/1.0\r\nAccept: */*\r\n" + ua + "Host: h\r\n\r\n";
    // The expected order puts Referer after Accept and before User-Agent. The extra line comes
    // last, after Host.
    QTest::newRow("referer-extra") << QByteArray("GET") << QByteArray("http://h/p?q=1")
                                   << QStringLiteral("https://r/")
                                   << QStringLiteral("Authorization: OAuth a=\"b\"")
                                   << "GET /p?q=1 HTTP/1.0\r\nAccept: */*\r\nReferer: https://r/\r\n" + ua +
                                          "Host: h\r\nAuthorization: OAuth a=\"b\"\r\n\r\n";
    // Only this row expects Content-Type and Content-Length. The GET rows expect no
    // Content-Length, although requestHeader() sets it to 12 for every row.
    QTest::newRow("post") << QByteArray("POST") << QByteArray("https://h/1/u.xml")
                          << QStringLiteral("https://r/") << QStringLiteral("Authorization: OAuth x=\"y\"")
                          << "POST /1/u.xml HTTP/1.0\r\nAccept: */*\r\nReferer: https://r/\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n" +
                                 ua + "Host: h\r\nContent-Length: 12\r\nAuthorization: OAuth x=\"y\"\r\n\r\n";
}

void tst_HttpWire::requestHeader()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, url);
    QFETCH(QString, referer);
    QFETCH(QString, extra);
    QFETCH(QByteArray, header);
    RequestValues v = defaults(method.constData(), url.constData());
    v.referer = referer;
    v.extraLine = extra;
    // Set for every row, so the expected headers show when the writer emits Content-Length: here
    // only for POST.
    v.contentLength = 12;
    QCOMPARE(Vaziv::Http::requestHeader(v), header);
}

// Each row puts a CR, an LF or a NUL into the referer or the extra line. Any of these would let a
// value start a header line of its own.
void tst_HttpWire::headerRefusesLineBreaks_data()
{
    QTest::addColumn<QString>("referer");
    QTest::addColumn<QString>("extra");
    QTest::newRow("referer-crlf") << QStringLiteral("https://r/\r\nX-Evil: 1") << QString();
    QTest::newRow("referer-lf") << QStringLiteral("https://r/\nX") << QString();
    QTest::newRow("extra-cr") << QString() << QStringLiteral("Authorization: a\rb");
    // The explicit length keeps the NUL inside the string: "Authorization: a" is 16 units, then
    // the NUL and "b" make 18.
    QTest::newRow("extra-nul") << QString() << QString::fromUtf16(u"Authorization: a\0b", 18);
}

void tst_HttpWire::headerRefusesLineBreaks()
{
    QFETCH(QString, referer);
    QFETCH(QString, extra);
    RequestValues v = defaults("GET", "http://h/");
    v.referer = referer;
    v.extraLine = extra;
    // A refused header is a null QByteArray, not merely an empty one, so isNull is the check.
    QVERIFY(Vaziv::Http::requestHeader(v).isNull());
}

void tst_HttpWire::heads_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("after"); // what follows the head
    QTest::addColumn<int>("minor");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    // Each field adds two entries, so an empty list means a head with only the status line.
    QTest::addColumn<QList<QByteArray>>("fields"); // name, value, name, value...

    QTest::newRow("minimal") << QByteArray("HTTP/1.0 200 OK\r\n\r\n") << QByteArray() << 0 << 200
                             << QByteArray("OK") << QList<QByteArray>{};
    // A bare LF is accepted as a line end, for the status line, the fields and the blank line
    // alike.
    QTest::newRow("lf-only") << QByteArray("HTTP/1.1 404 Not Found\nA: b\n\n") << QByteArray() << 1 << 404
                             << QByteArray("Not Found") << QList<QByteArray>{"A", "b"};
    // With no reason, or with only the blank after the status, the reason is empty.
    QTest::newRow("no-reason") << QByteArray("HTTP/1.1 204\r\n\r\n") << QByteArray() << 1 << 204
                               << QByteArray() << QList<QByteArray>{};
    QTest::newRow("empty-reason") << QByteArray("HTTP/1.0 500 \r\n\r\n") << QByteArray() << 0 << 500
                                  << QByteArray() << QList<QByteArray>{};
    // The body bytes "abc" follow the head and must not count in used.
    QTest::newRow("body-follows") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n")
                                  << QByteArray("abc") << 0 << 200 << QByteArray("OK")
                                  << QList<QByteArray>{"Content-Length", "3"};
    // Spaces and tabs around a value are trimmed, and a field with an empty value is still listed.
    QTest::newRow("ows-trimmed") << QByteArray("HTTP/1.0 302 Found\r\nLocation: \t /x \t\r\nX-Empty:\r\n\r\n")
                                 << QByteArray() << 0 << 302 << QByteArray("Found")
                                 << QList<QByteArray>{"Location", "/x", "X-Empty", ""};
    // Continuation lines that begin with a space or a tab join the previous value, each with one
    // space: "one", "two" and "three" become "one two three".
    QTest::newRow("obs-fold") << QByteArray("HTTP/1.0 200 OK\r\nA: one\r\n  two\r\n\tthree\r\nB: c\r\n\r\n")
                              << QByteArray() << 0 << 200 << QByteArray("OK")
                              << QList<QByteArray>{"A", "one two three", "B", "c"};
    // Bytes at or above 0x80 pass through unchanged in the reason and in field values.
    QTest::newRow("obs-text") << QByteArray("HTTP/1.0 200 \xC3\x89t\xE9\r\nX: \xFF\r\n\r\n") << QByteArray()
                              << 0 << 200 << QByteArray("\xC3\x89t\xE9") << QList<QByteArray>{"X", "\xFF"};
    // Every one of these punctuation characters is allowed in a field name.
    QTest::newRow("token-chars") << QByteArray("HTTP/1.0 200 OK\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n")
                                 << QByteArray() << 0 << 200 << QByteArray("OK")
                                 << QList<QByteArray>{"!#$%&'*+-.^_`|~09az", "v"};

    // The largest head and the most lines the reader takes.
    QByteArray big = "HTTP/1.0 200 OK\r\nX: ";
    // The prefix "HTTP/1.0 200 OK\r\nX: " is 20 bytes, and the final "\r\n\r\n" is 4. Filling with
    // MaxHeadBytes - 24 bytes of 'v' makes the head exactly MaxHeadBytes long.
    big += QByteArray(MaxHeadBytes - big.size() - 4, 'v') + "\r\n\r\n";
    QTest::newRow("max-size") << big << QByteArray() << 0 << 200 << QByteArray("OK")
                              << QList<QByteArray>{"X", QByteArray(MaxHeadBytes - 24, 'v')};
    QByteArray many = "HTTP/1.0 200 OK\r\n";
    // MaxHeadLines - 1 field lines, which with the status line make MaxHeadLines lines before the
    // blank one. The too-many-lines row adds one more field line.
    for (int i = 1; i < MaxHeadLines; ++i)
        many += "a:\r\n";
    many += "\r\n";
    QList<QByteArray> manyFields;
    for (int i = 1; i < MaxHeadLines; ++i)
        manyFields << "a"
                   << "";
    QTest::newRow("max-lines") << many << QByteArray() << 0 << 200 << QByteArray("OK") << manyFields;
}

void tst_HttpWire::heads()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, after);
    // The head and the bytes after it are parsed together, and used must stop at the end of the
    // head.
    const QByteArray bytes = head + after;
    const qsizetype used = head.size();
    QFETCH(int, minor);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QList<QByteArray>, fields);

    const HeadResult r = parseReplyHead(bytes);
    QCOMPARE(r.result, Parse::Complete);
    QCOMPARE(r.used, used);
    QCOMPARE(r.head.minorVersion, minor);
    QCOMPARE(r.head.status, status);
    QCOMPARE(r.head.reason, reason);
    QList<QByteArray> got;
    for (const HeaderField &f : r.head.fields)
        got << f.name << f.value;
    QCOMPARE(got, fields);

    // Every strict prefix of the head needs more, whether asked afresh or with the previous size.
    // (Sampled for the largest heads, which would take seconds byte by byte.)
    const qsizetype step = used > 4096 ? 997 : 1;
    // Starting at 0 checks that an empty buffer also needs more.
    for (qsizetype n = 0; n < used; n += step) {
        const HeadResult p = parseReplyHead(QByteArrayView(bytes).first(n));
        if (p.result != Parse::NeedMore)
            QFAIL(qPrintable(QStringLiteral("prefix of %1 bytes: not NeedMore (%2)").arg(n).arg(p.why)));
    }
    // Byte-by-byte feeding, with the previous size given each time, must reach the same end as one
    // whole call.
    const HeadResult fed = feedHeadByteByByte(bytes);
    QCOMPARE(fed.result, Parse::Complete);
    QCOMPARE(fed.used, used);
    QCOMPARE(fed.head.status, status);
    // Halved because the expected list holds names and values alternately.
    QCOMPARE(fed.head.fields.size(), fields.size() / 2);
}

// Each row must be refused both as a whole and when fed byte by byte. Several rows never reach a
// blank line, so the reader has to refuse them before the head ends.
void tst_HttpWire::malformedHeads_data()
{
    QTest::addColumn<QByteArray>("bytes");

    // Has a single line and no blank line, so it is refused from the status line alone.
    QTest::newRow("not-http") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n");
    QTest::newRow("lower-case-name") << QByteArray("http/1.0 200 OK\r\n\r\n");
    QTest::newRow("version-2") << QByteArray("HTTP/2.0 200 OK\r\n\r\n");
    QTest::newRow("version-10") << QByteArray("HTTP/10.0 200 OK\r\n\r\n");
    QTest::newRow("version-x") << QByteArray("HTTP/1.x 200 OK\r\n\r\n");
    QTest::newRow("version-short") << QByteArray("HTTP/1 200 OK\r\n\r\n");
    QTest::newRow("version-only") << QByteArray("HTTP/1.0\r\n\r\n");
    // Exactly one blank is allowed between the version and the status.
    QTest::newRow("two-blanks") << QByteArray("HTTP/1.0  200 OK\r\n\r\n");
    QTest::newRow("status-2-digits") << QByteArray("HTTP/1.0 20 OK\r\n\r\n");
    QTest::newRow("status-4-digits") << QByteArray("HTTP/1.0 2000 OK\r\n\r\n");
    // The status must be three digits, and the 0 in front of 99 does not make it valid.
    QTest::newRow("status-099") << QByteArray("HTTP/1.0 099 OK\r\n\r\n");
    QTest::newRow("status-hex") << QByteArray("HTTP/1.0 2a0 OK\r\n\r\n");
    QTest::newRow("status-no-blank") << QByteArray("HTTP/1.0 200OK\r\n\r\n");
    QTest::newRow("empty-first-line") << QByteArray("\r\nHTTP/1.0 200 OK\r\n\r\n");
    QTest::newRow("nul-reason") << raw("HTTP/1.0 200 O\0K\r\n\r\n");
    QTest::newRow("nul-value") << raw("HTTP/1.0 200 OK\r\nA: b\0c\r\n\r\n");
    QTest::newRow("nul-name") << raw("HTTP/1.0 200 OK\r\nA\0: b\r\n\r\n");
    QTest::newRow("ctl-value") << QByteArray("HTTP/1.0 200 OK\r\nA: \x01\r\n\r\n");
    QTest::newRow("del-value") << QByteArray("HTTP/1.0 200 OK\r\nA: \x7F\r\n\r\n");
    QTest::newRow("bare-cr-status") << QByteArray("HTTP/1.0 200 O\rK\r\n\r\n");
    QTest::newRow("bare-cr-field") << QByteArray("HTTP/1.0 200 OK\r\nA: b\rC: d\r\n\r\n");
    // A body follows, but the blank before the colon is refused before the body matters.
    QTest::newRow("blank-before-colon") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length : 5\r\n\r\nhello");
    QTest::newRow("no-colon") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length 5\r\n\r\n");
    QTest::newRow("empty-name") << QByteArray("HTTP/1.0 200 OK\r\n: v\r\n\r\n");
    QTest::newRow("name-separator") << QByteArray("HTTP/1.0 200 OK\r\nA/B: v\r\n\r\n");
    QTest::newRow("fold-first") << QByteArray("HTTP/1.0 200 OK\r\n A: b\r\n\r\n");
    // The status line runs past MaxStatusLineBytes and never ends, so the limit must be checked
    // while the line is still open.
    QTest::newRow("status-line-too-long") << "HTTP/1.0 200 " + QByteArray(MaxStatusLineBytes, 'x');
    QByteArray big = "HTTP/1.0 200 OK\r\nX: ";
    // One byte longer than the max-size row in heads_data: 20 + (MaxHeadBytes - 23) + 4 =
    // MaxHeadBytes + 1.
    big += QByteArray(MaxHeadBytes - big.size() - 3, 'v') + "\r\n\r\n";
    QTest::newRow("head-too-large") << big;
    // The head never ends and passes MaxHeadBytes, so the size limit applies before any blank
    // line.
    QTest::newRow("head-too-large-open") << "HTTP/1.0 200 OK\r\nX: " + QByteArray(MaxHeadBytes, 'v');
    QByteArray many = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < MaxHeadLines; ++i)
        many += "a:\r\n";
    QTest::newRow("too-many-lines") << many + "\r\n";
}

void tst_HttpWire::malformedHeads()
{
    QFETCH(QByteArray, bytes);
    const HeadResult r = parseReplyHead(bytes);
    QCOMPARE(r.result, Parse::Malformed);
    // A refusal must carry a reason that is both non-null and non-empty.
    QVERIFY(r.why && *r.why);
    const HeadResult fed = feedHeadByteByByte(bytes);
    QCOMPARE(fed.result, Parse::Malformed);
}

void tst_HttpWire::framing_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<BodyKind>("kind");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("malformed");

    // Builds a head whose status line carries the given status and the reason "X". The fields are
    // followed by the blank line, and a row is not malformed unless it says so.
    const auto row = [](const char *name, const QByteArray &fields, BodyKind kind, qint64 length = 0,
                        bool malformed = false, const QByteArray &status = "200") {
        QTest::newRow(name) << "HTTP/1.0 " + status + " X\r\n" + fields + "\r\n"
                            << kind << length << malformed;
    };
    row("length", "Content-Length: 5\r\n", BodyKind::Length, 5);
    // A zero length gives no body at all, not a Length body of 0.
    row("length-zero", "Content-Length: 0\r\n", BodyKind::None);
    row("length-leading-zeros", "Content-Length: 007\r\n", BodyKind::Length, 7);
    // Equal lengths are accepted, whether listed in one field or repeated. Differing ones are
    // refused, as the next rows show.
    row("length-list-equal", "Content-Length: 5, 5\r\n", BodyKind::Length, 5);
    row("length-repeated-equal", "Content-Length: 5\r\nContent-Length: 5\r\n", BodyKind::Length, 5);
    row("length-conflict", "Content-Length: 5\r\nContent-Length: 6\r\n", BodyKind::None, 0, true);
    row("length-list-conflict", "Content-Length: 5, 6\r\n", BodyKind::None, 0, true);
    row("length-negative", "Content-Length: -1\r\n", BodyKind::None, 0, true);
    row("length-plus", "Content-Length: +5\r\n", BodyKind::None, 0, true);
    row("length-hex", "Content-Length: 0x5\r\n", BodyKind::None, 0, true);
    row("length-empty", "Content-Length:\r\n", BodyKind::None, 0, true);
    // A Content-Length of 19 digits is refused.
    row("length-19-digits", "Content-Length: 1000000000000000000\r\n", BodyKind::None, 0, true);
    // A 200 or 500 with neither Content-Length nor Transfer-Encoding is read until the connection
    // closes.
    row("until-close", "", BodyKind::UntilClose);
    row("until-close-500", "", BodyKind::UntilClose, 0, false, "500");
    // For 301, 302, 401 and 407, a reply without a length has no body. With a Content-Length, it
    // has one of that length.
    row("no-length-301", "", BodyKind::None, 0, false, "301");
    row("no-length-302", "Location: /x\r\n", BodyKind::None, 0, false, "302");
    row("no-length-401", "", BodyKind::None, 0, false, "401");
    row("no-length-407", "", BodyKind::None, 0, false, "407");
    row("length-401", "Content-Length: 9\r\n", BodyKind::Length, 9, false, "401");
    row("length-302", "Content-Length: 9\r\n", BodyKind::Length, 9, false, "302");
    // Status 100, 204 and 304 have no body, whatever their fields say.
    row("status-100", "Content-Length: 9\r\n", BodyKind::None, 0, false, "100");
    row("status-204", "Content-Length: 9\r\n", BodyKind::None, 0, false, "204");
    row("status-304", "Transfer-Encoding: chunked\r\n", BodyKind::None, 0, false, "304");
    row("chunked", "Transfer-Encoding: chunked\r\n", BodyKind::Chunked);
    // Both the field name and the word "chunked" match regardless of case, and the trailing blank
    // is trimmed.
    row("chunked-case", "transfer-encoding: Chunked \r\n", BodyKind::Chunked);
    // Codings across repeated fields count as one list, and chunked is last in it.
    row("chunked-last", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", BodyKind::Chunked);
    // Chunked framing wins over a Content-Length.
    row("chunked-over-length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", BodyKind::Chunked);
    // When chunked is not the last coding, the body runs until close and the Content-Length is
    // ignored.
    row("chunked-not-last", "Transfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n",
        BodyKind::UntilClose);
    // For a 401, a coding that is not chunked gives no body, as with the other no-length 401.
    row("chunked-not-last-401", "Transfer-Encoding: gzip\r\n", BodyKind::None, 0, false, "401");
}

void tst_HttpWire::framing()
{
    QFETCH(QByteArray, head);
    QFETCH(BodyKind, kind);
    QFETCH(qint64, length);
    QFETCH(bool, malformed);
    // The head must parse whole before its framing is judged. Kind and length are compared only
    // when the framing is not refused.
    const HeadResult r = parseReplyHead(head);
    QCOMPARE(r.result, Parse::Complete);
    const Framing f = replyFraming(r.head);
    QCOMPARE(f.why != nullptr, malformed);
    if (!malformed) {
        QCOMPARE(f.kind, kind);
        QCOMPARE(f.length, length);
    }
}

void tst_HttpWire::chunks_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qsizetype>("used");
    QTest::addColumn<QByteArray>("data");

    const auto row = [](const char *name, const QByteArray &bytes, const QByteArray &data,
                        qsizetype extra = 0) {
        // extra counts the bytes after the final blank line, which must not be used. In
        // bytes-after, "HTTP/1.0 200" is 12 bytes.
        QTest::newRow(name) << bytes << bytes.size() - extra << data;
    };
    row("empty", "0\r\n\r\n", "");
    row("one", "5\r\nhello\r\n0\r\n\r\n", "hello");
    row("lf-only", "5\nhello\n0\n\n", "hello");
    row("several", "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n", "abcdef");
    // Sizes are hex in either case: A is 10 and b is 11, giving 21 bytes of data.
    row("hex", "A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n\r\n", "01234567890123456789a");
    row("leading-zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello");
    // An extension after ';' is skipped, including a ';' inside its quoted value.
    row("extension", "5;name=\"v;x\"\r\nhello\r\n0;last\r\n\r\n", "hello");
    row("blank-before-extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", "hello");
    // Data is taken by its count, so CR and LF inside a chunk are data, not line ends.
    row("crlf-in-data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n");
    row("nul-in-data", raw("3\r\na\0b\r\n0\r\n\r\n"), raw("a\0b"));
    // Trailer fields are consumed and counted in used, but they add nothing to the data.
    row("trailer", "2\r\nok\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "ok");
    row("bytes-after", "2\r\nok\r\n0\r\n\r\nHTTP/1.0 200", "ok", 12);
}

void tst_HttpWire::chunks()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qsizetype, used);
    QFETCH(QByteArray, data);

    const ChunkResult r = decodeChunked(bytes);
    QCOMPARE(r.result, Parse::Complete);
    QCOMPARE(r.used, used);
    QCOMPARE(r.data, data);

    // Every strict prefix needs more, and what it has decoded, with the part of the chunk in progress,
    // is a prefix of the whole: that is what a body cut by the close hands on.
    for (qsizetype n = 0; n < used; ++n) {
        const ChunkResult p = decodeChunked(QByteArrayView(bytes).first(n));
        QCOMPARE(p.result, Parse::NeedMore);
        // partialOffset and partialSize locate, in the input, the bytes of the chunk in progress
        // that are not yet in p.data. Adding them gives everything received so far.
        const QByteArray sofar = p.data + bytes.sliced(p.partialOffset, p.partialSize);
        QVERIFY2(data.startsWith(sofar), qPrintable(QStringLiteral("prefix of %1 bytes").arg(n)));
        // The decoder never reports using more bytes than it was given.
        QVERIFY(p.used <= n);
        // Once the last chunk is in, the body is whole, whatever of the trailer is still to come.
        if (p.lastChunkRead)
            QCOMPARE(sofar, data);
    }
    // Missing only the final LF of the closing blank line, the decoder has still read the last
    // chunk.
    QVERIFY(decodeChunked(QByteArrayView(bytes).first(used - 1)).lastChunkRead);

    QByteArray fedData;
    qsizetype fedUsed = 0;
    // Only the used bytes are fed, so the sum of used across calls must equal the whole count.
    const ChunkResult fed = feedChunksByteByByte(bytes.first(used), &fedData, &fedUsed);
    QCOMPARE(fed.result, Parse::Complete);
    QCOMPARE(fedData, data);
    QCOMPARE(fedUsed, used);
}

void tst_HttpWire::malformedChunks_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty-size") << QByteArray("\r\nhello\r\n0\r\n\r\n");
    // "g" is not a hex digit, so the size line is refused as soon as it ends.
    QTest::newRow("not-hex") << QByteArray("g\r\n");
    QTest::newRow("negative") << QByteArray("-5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("0x-prefix") << QByteArray("0x5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("plus") << QByteArray("+5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("leading-blank") << QByteArray(" 5\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("junk-after-size") << QByteArray("5 x\r\nhello\r\n0\r\n\r\n");
    // A size of 16 hex digits is refused before any data arrives.
    QTest::newRow("16-digits") << QByteArray("1000000000000000\r\n");
    QTest::newRow("nul-in-size") << raw("5\0\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("ctl-in-extension") << QByteArray("5;a=\x01\r\nhello\r\n0\r\n\r\n");
    QTest::newRow("bare-cr-size") << QByteArray("5\rhello\r\n0\r\n\r\n");
    // The byte right after the counted data must begin a line end. An extra "X" there is refused.
    QTest::newRow("data-too-long") << QByteArray("5\r\nhelloX\r\n0\r\n\r\n");
    QTest::newRow("data-cr-not-lf") << QByteArray("5\r\nhello\rX0\r\n\r\n");
    // The size line passes MaxChunkLineBytes without ending, so the limit must hold for an open
    // line.
    QTest::newRow("size-line-too-long") << "5;" + QByteArray(MaxChunkLineBytes, 'a');
    QTest::newRow("nul-in-trailer") << raw("0\r\nX: a\0b\r\n\r\n");
    QTest::newRow("trailer-no-colon") << QByteArray("0\r\nnonsense\r\n\r\n");
    // An unfinished trailer over MaxTrailerBytes is refused before it ends.
    QTest::newRow("trailer-too-large") << "0\r\nX: " + QByteArray(MaxTrailerBytes, 'v');
}

void tst_HttpWire::malformedChunks()
{
    QFETCH(QByteArray, bytes);
    const ChunkResult r = decodeChunked(bytes);
    QCOMPARE(r.result, Parse::Malformed);
    QVERIFY(r.why && *r.why);
    QByteArray data;
    qsizetype used = 0;
    // Fed byte by byte, decoding must also end in a refusal, not stay at NeedMore.
    QCOMPARE(feedChunksByteByByte(bytes, &data, &used).result, Parse::Malformed);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_HttpWire)
#include "tst_httpwire.moc"
