// A link's card read from a page of 1 MiB, the most that is read of one: a page whose head is small and
// whose body fills the rest (only the head is parsed), and a page that is head throughout (an inline
// script, then its Open Graph tags at the end), which the HTML parser must take whole. The reference is
// libxml2's HTML parser over the same bytes with nothing done with its tree: the floor of any reader built
// on it.
#include "LinkCard.h"

#include <libxml/HTMLparser.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

const QByteArray ogTags = "<meta property=\"og:title\" content=\"A title &amp; more\">"
                          "<meta property=\"og:description\" content=\"What the page is about.\">"
                          "<meta property=\"og:image\" content=\"/picture.png\">";

QByteArray filled(QByteArray start, const QByteArray &end)
{
    const QByteArray line = "var x = \"some words of a script, line after line\"; // and a comment\n";
    while (start.size() + line.size() + end.size() <= Vaziv::Bluesky::MaxPageBytes)
        start += line;
    return start + end;
}

// A head of markup throughout, which no shortcut passes over: preloads, then the Open Graph tags.
QByteArray tagsThroughout()
{
    QByteArray page = "<!doctype html><html><head><title>Fallback</title>";
    const QByteArray line =
        "<link rel=\"preload\" href=\"/assets/chunk-0123456789abcdef.js\" as=\"script\">\n";
    const QByteArray end = ogTags + "</head><body></body></html>";
    while (page.size() + line.size() + end.size() <= Vaziv::Bluesky::MaxPageBytes)
        page += line;
    return page + end;
}

QByteArray smallHead()
{
    return filled("<!doctype html><html><head><title>Fallback</title>" + ogTags + "</head><body><p>",
                  "</p></body></html>");
}

QByteArray headThroughout()
{
    return filled("<!doctype html><html><head><title>Fallback</title><script>",
                  "</script>" + ogTags + "</head><body></body></html>");
}

void check(const QByteArray &page)
{
    const Vaziv::Bluesky::PageMetadata meta =
        Vaziv::Bluesky::readPageMetadata(page, QUrl(QStringLiteral("https://example.org/a")));
    if (page.size() > Vaziv::Bluesky::MaxPageBytes || meta.title != QStringLiteral("A title & more") ||
        meta.image != QUrl(QStringLiteral("https://example.org/picture.png"))) {
        std::fprintf(stderr, "bench_linkcard: the page does not read as it should\n");
        std::exit(1);
    }
}

void read(benchmark::State &state, const QByteArray &page)
{
    check(page);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Vaziv::Bluesky::readPageMetadata(page, QUrl(QStringLiteral("https://example.org/a"))));
    state.SetBytesProcessed(state.iterations() * page.size());
}

void parseOnly(benchmark::State &state, const QByteArray &page)
{
    for (auto _ : state) {
        htmlDocPtr doc =
            htmlReadMemory(page.constData(), int(page.size()), nullptr, nullptr,
                           HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(state.iterations() * page.size());
}

void BM_CardSmallHead(benchmark::State &state)
{
    read(state, smallHead());
}
void BM_CardHeadThroughout(benchmark::State &state)
{
    read(state, headThroughout());
}
void BM_CardTagsThroughout(benchmark::State &state)
{
    read(state, tagsThroughout());
}
void BM_ParserFloorHeadThroughout(benchmark::State &state)
{
    parseOnly(state, headThroughout());
}
void BM_ParserFloorTagsThroughout(benchmark::State &state)
{
    parseOnly(state, tagsThroughout());
}

} // namespace

BENCHMARK(BM_CardSmallHead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardHeadThroughout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardTagsThroughout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserFloorHeadThroughout)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserFloorTagsThroughout)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
