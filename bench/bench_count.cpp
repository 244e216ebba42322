// The weighted count that runs on every key release under today's interface: a post of exactly 280 by
// the service's weights with links in it, and a paste of 10,000 UTF-16 units of prose in several
// scripts with links and emoji, weighed, and weighed and cut as the key release after the paste does.
// The reference is one pass over the same text by grapheme clusters (QTextBoundaryFinder), the least a
// count that keeps clusters whole must do; the count itself walks clusters only to cut.
#include "PostText.h"

#include <QTextBoundaryFinder>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *message)
{
    std::fprintf(stderr, "bench_count: %s\n", message);
    std::exit(1);
}

// Prose with a link with a scheme, a path and a query, two without one and a short link, a few
// accented letters, quotation marks, ideographs (2 each) and an emoji with a skin tone (2), brought to
// exactly 280 with words.
QString postWithLinks()
{
    QString text =
        QStringLiteral("Reading https://example.com/articles/2024/counting?ref=home and the notes at "
                       "github.com/owner/repo (see www.example.org too): the caf\u00e9's \u201cmenu\u201d, "
                       "\u65e5\u672c\u8a9e, t.co/x1Y2z3 \U0001F44D\U0001F3FD ");
    const QString words = QStringLiteral("and then some more words ");
    for (qsizetype i = 0; WeightedLength(text) < WeightedLimit; ++i)
        text += words.at(i % words.size());
    if (WeightedLength(text) != WeightedLimit || LinksIn(text).size() != 4)
        fail("the post with links does not weigh 280 with four links");
    return text;
}

QString paste()
{
    const QString paragraph = QStringLiteral(
        "\u00dcber das Caf\u00e9 am Markt: siehe www.example.org/stadt/markt und https://t.co/abc123XY. "
        "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3082\u3042\u308a\u307e\u3059\u3002 "
        "\u041d\u043e\u0432\u043e\u0441\u0442\u0438 \u0434\u043d\u044f "
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 "
        "read more at https://news.example.com/2024/05/story_(update)?id=42#top, or "
        "github.com/owner/repo.\n");
    QString text;
    while (text.size() + paragraph.size() <= 10000)
        text += paragraph;
    text += QString(10000 - text.size(), u'a');
    if (text.size() != 10000 || LinksIn(text).size() < 150)
        fail("the paste is not 10,000 units with its links");
    return text;
}

void BM_WeighPost(benchmark::State &state)
{
    const QString text = postWithLinks();
    for (auto _ : state)
        benchmark::DoNotOptimize(WeightedLength(text));
}

void BM_WeighPaste(benchmark::State &state)
{
    const QString text = paste();
    for (auto _ : state)
        benchmark::DoNotOptimize(WeightedLength(text));
}

void BM_WeighAndCutPaste(benchmark::State &state)
{
    const QString text = paste();
    for (auto _ : state) {
        const int weight = WeightedLength(text);
        benchmark::DoNotOptimize(weight);
        if (weight > WeightedLimit)
            benchmark::DoNotOptimize(CutToWeight(text));
    }
}

void clusterPass(benchmark::State &state, const QString &text)
{
    for (auto _ : state) {
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
        qsizetype n = 0;
        while (clusters.toNextBoundary() > 0)
            ++n;
        benchmark::DoNotOptimize(n);
    }
}

void BM_ClustersPost(benchmark::State &state)
{
    clusterPass(state, postWithLinks());
}

void BM_ClustersPaste(benchmark::State &state)
{
    clusterPass(state, paste());
}

} // namespace

BENCHMARK(BM_WeighPost)->Name("count/post280/vaziv");
BENCHMARK(BM_ClustersPost)->Name("count/post280/clusters");
BENCHMARK(BM_WeighPaste)->Name("count/paste10k/vaziv");
BENCHMARK(BM_WeighAndCutPaste)->Name("count/paste10k_cut/vaziv");
BENCHMARK(BM_ClustersPaste)->Name("count/paste10k/clusters");

BENCHMARK_MAIN();
