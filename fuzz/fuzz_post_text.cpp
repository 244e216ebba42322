// The weighted length, its cut, the links and the JSON string on every kind of text: the cut is a prefix
// that never weighs more than the limit, keeps the whole text when it fits, and ends between grapheme
// clusters and never inside a link of the whole text; the count is the same for the text and its
// normalization form C, and says it holds a link exactly when links are found there, in order, apart and
// inside the text; and the JSON string reads back as the text (an unpaired surrogate as U+FFFD).
// (A prefix may weigh more than the whole text, as the service counts: "foo.comx" is no link, "foo.com"
// is one.)
#include "FuzzCheck.h"
#include "PostText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

namespace {

void check(const QString &text)
{
    bool holdsLink = false;
    const int whole = WeightedLength(text, &holdsLink);
    const QString cut = CutToWeight(text);
    FUZZ_CHECK(text.startsWith(cut));
    FUZZ_CHECK(WeightedLength(cut) <= WeightedLimit);
    FUZZ_CHECK((cut.size() == text.size()) == (whole <= WeightedLimit));
    if (!cut.isEmpty() && cut.size() < text.size()) {
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
        clusters.setPosition(cut.size());
        FUZZ_CHECK(clusters.isAtBoundary());
    }

    const QString form = text.normalized(QString::NormalizationForm_C);
    FUZZ_CHECK(WeightedLength(form) == whole);
    const QList<TextLink> links = LinksIn(form);
    FUZZ_CHECK(holdsLink == !links.isEmpty());
    qsizetype after = 0;
    for (const TextLink &link : links) {
        FUZZ_CHECK(link.start >= after && link.start < link.end && link.end <= form.size());
        FUZZ_CHECK(link.url.contains(u'.') && link.url.size() <= link.end - link.start);
        after = link.end;
        if (form == text)
            FUZZ_CHECK(cut.size() <= link.start || cut.size() >= link.end);
    }

    const QByteArray json = '[' + JsonString(text) + ']';
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isArray());
    // Qt's reader (the check's, not the service's) takes a U+FEFF that begins a string without escapes for a
    // byte-order mark and drops it; the string sent holds it, as JSON allows.
    QString expected = withPairedSurrogates(text);
    if (expected.startsWith(QChar(0xFEFF)) && !doc.array().at(0).toString().startsWith(QChar(0xFEFF)))
        expected.remove(0, 1);
    FUZZ_CHECK(doc.array().at(0).toString() == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    quietProgramMessages();
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(codeUnits(data, size));
    return 0;
}
