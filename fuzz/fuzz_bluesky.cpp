// What Bluesky servers and identity documents hand us, and the text a post is measured and marked up by. A
// token read from a session goes into a header line, so it holds a JWT's letters alone; a server's words go
// into a tool tip, bounded and without control characters; a server named by a document is https (or this
// machine); every facet lies inside the text's UTF-8 bytes, in order; a cut fits the limit it was cut to; a
// stored record is the same post only with the same text.
#include "BlueskyApi.h"
#include "BlueskyText.h"
#include "FuzzCheck.h"

#include <QByteArray>

namespace {

bool jwtLetters(const QString &token)
{
    for (const QChar c : token)
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'-' && c != u'_' && c != u'.')
            return false;
    return !token.isEmpty();
}

bool safeServer(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty() && url.userInfo().isEmpty() && url.query().isEmpty() &&
           (url.scheme() == u"https" || url.scheme() == u"http") &&
           (url.path().isEmpty() || url.path() == u"/");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietProgramMessages();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace Vaziv::Bluesky;

    if (const std::optional<Session> session = readSession(bytes)) {
        FUZZ_CHECK(jwtLetters(session->accessJwt) && jwtLetters(session->refreshJwt));
        FUZZ_CHECK(resolvableDid(session->did));
        FUZZ_CHECK(!session->pds.isValid() || safeServer(session->pds));
    }
    const XrpcError error = readError(bytes);
    FUZZ_CHECK(error.message.size() <= 300 && error.error.size() <= 64);
    for (const QChar c : error.message + error.error)
        FUZZ_CHECK(c.category() != QChar::Other_Control && c.category() != QChar::Other_Format);
    if (const std::optional<DidDocument> doc = readDidDocument(QByteArrayView(bytes)))
        FUZZ_CHECK(!doc->pds.isValid() || safeServer(doc->pds));
    (void)readBlob(bytes);
    (void)readRecordUri(bytes);
    (void)readResolvedDid(bytes);
    (void)didFromWellKnown(bytes);
    (void)rateLimitReset(bytes);

    const QString text = withPairedSurrogates(QString::fromUtf8(bytes));
    QString why;
    if (const std::optional<QUrl> server = serverFrom(text, &why))
        FUZZ_CHECK(safeServer(*server));
    if (const std::optional<QString> handle = handleFrom(text, &why))
        FUZZ_CHECK(!handle->isEmpty() && handle->size() <= 253 && *handle == handle->toLower());

    const int utf8 = int(text.toUtf8().size());
    FUZZ_CHECK(utf8Length(text) == utf8);
    int last = 0;
    const QList<Facet> facets = findFacets(text);
    for (const Facet &f : facets) {
        FUZZ_CHECK(f.byteStart >= last && f.byteStart < f.byteEnd && f.byteEnd <= utf8);
        FUZZ_CHECK(!f.value.isEmpty());
        last = f.byteEnd;
    }
    // A record found under a post's key is that post again only with its very text.
    const QJsonObject ours = postRecord(text, QStringLiteral("2026-01-01T00:00:00.000Z"), {}, facets, {});
    FUZZ_CHECK(samePost(ours, ours));
    if (const std::optional<QJsonObject> stored = readRecordValue(bytes))
        FUZZ_CHECK(!samePost(*stored, ours) || stored->value(QLatin1StringView("text")).toString() == text);
    const int limit = int(size % 400);
    const QString cut = cutToCount(text, limit);
    FUZZ_CHECK(countedLength(cut) <= limit);
    FUZZ_CHECK(text.startsWith(cut));
    return 0;
}
