// A linked page's head, as any site may serve it: the card read from it is folded text without controls,
// within its lengths in graphemes, and an image that is an http or https address or none; reading stops
// where the head ends.
#include "FuzzCheck.h"
#include "LinkCard.h"

#include <QByteArray>
#include <QTextBoundaryFinder>

namespace {

bool folded(const QString &s, int maxGraphemes)
{
    if (s != s.simplified())
        return false;
    for (const QChar c : s)
        if (c.category() == QChar::Other_Control)
            return false;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
    int n = 0;
    while (graphemes.toNextBoundary() > 0)
        ++n;
    return n <= maxGraphemes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietProgramMessages();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    using namespace Vaziv::Bluesky;

    // The first line, when short, is the reply's Content-Type, so that charsets are tried both ways.
    const qsizetype newline = bytes.indexOf('\n');
    const QByteArray contentType = newline >= 0 && newline < 64 ? bytes.left(newline) : QByteArray();
    const QByteArray charset = charsetOf(contentType);
    FUZZ_CHECK(charset.size() <= 40 && !charset.contains(' '));

    const QByteArray html = newline >= 0 && newline < 64 ? bytes.mid(newline + 1) : bytes;
    const qsizetype end = headEnd(html);
    FUZZ_CHECK(end == -1 || (end > 0 && end <= html.size() && html.at(end - 1) == '>'));

    const PageMetadata meta =
        readPageMetadata(html, QUrl(QStringLiteral("https://page.example/dir/")), charset);
    FUZZ_CHECK(folded(meta.title, MaxCardTitle));
    FUZZ_CHECK(folded(meta.description, MaxCardDescription));
    FUZZ_CHECK(meta.image.isEmpty() || (meta.image.isValid() && !meta.image.host().isEmpty() &&
                                        (meta.image.scheme() == u"https" || meta.image.scheme() == u"http")));
    return 0;
}
