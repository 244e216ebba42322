// The weighted length, its cut and the JSON string on every kind of text: the cut is a prefix that never
// weighs more than the limit and keeps the whole text when it fits, no prefix the cut could make weighs
// more than the whole, and the JSON string reads back as the text (an unpaired surrogate as U+FFFD).
#include "FuzzCheck.h"
#include "PostText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

namespace {

void check(const QString &text)
{
    const int whole = WeightedLength(text);
    const QString cut = CutToWeight(text);
    FUZZ_CHECK(text.startsWith(cut));
    FUZZ_CHECK(WeightedLength(cut) <= WeightedLimit);
    FUZZ_CHECK((cut.size() == text.size()) == (whole <= WeightedLimit));

    // The cut ends only at a grapheme cluster boundary, so those are the prefixes that matter; some 32
    // of them are checked, spread over the text, to keep each run short enough to explore.
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    const qsizetype step = qMax<qsizetype>(1, text.size() / 32);
    qsizetype n = 0;
    for (qsizetype at = clusters.toNextBoundary(); at > 0 && at < text.size(); at = clusters.toNextBoundary())
        if (n++ % step == 0)
            FUZZ_CHECK(WeightedLength(QStringView(text).first(at)) <= whole);

    const QByteArray json = '[' + JsonString(text) + ']';
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError && doc.isArray());
    FUZZ_CHECK(doc.array().at(0).toString() == withPairedSurrogates(text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    quietProgramMessages();
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    check(codeUnits(data, size));
    return 0;
}
