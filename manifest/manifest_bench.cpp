// Manifests parsed per second, and the icon reader's speed beside expat's
// own: the same document tokenized by expat with empty handlers.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <expat.h>
#include <fmt/format.h>

#include "glide/path_data.h"
#include "glide/svg.h"
#include "manifest/manifest.h"

namespace {

const std::string icon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24">)"
    R"(<path d="M12 2C8.7 2 6 4.7 6 8v5l-2 3v1h16v-1l-2-3V8c0-3.3-2.7-6-6-6zm0 20c1.1 0 2-.9 2-2h-4c0 1.1.9 2 2 2z"/>)"
    R"(</svg>)";

std::string typicalManifest(bool withIcon) {
    manifest::Manifest m{"web", "Web reader", {"network", "documents"}, {"http", "https"},
                         {".html", ".htm"}, withIcon ? icon : "", "#FF1E4B"};
    return m.Marshal();
}

void BM_ParseManifest(benchmark::State& state) {
    // Built before the loop, so that writing the JSON is not timed. Argument 1 adds the icon,
    // whose cost is the gap between the two runs.
    const std::string json = typicalManifest(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(manifest::Parse(json));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
    state.SetLabel(state.range(0) ? "with icon" : "without icon");
}
BENCHMARK(BM_ParseManifest)->Arg(0)->Arg(1);

// Realistic path data: curves, lines and numbers that run together.
std::string pathData(size_t size) {
    const std::string piece =
        "M12.5 2.25C8.71 2.25 6 4.7 6 8.125v5l-2 3v1h16v-1l-2-3V8c0-3.3-2.7-6-6-6z"
        "m0 20c1.1 0 2-.9 2-2h-4c0 1.1.9 2 2 2zM3.5-1.5e1s1.25 2 3 4 5 6 7 8L-.5.5 10 10z ";
    // Whole pieces are appended, so the result reaches size and may pass it by less than one
    // piece, but never ends inside a number.
    std::string d;
    while (d.size() < size) d += piece;
    return d;
}

const std::string bigPath = pathData(1 << 20);
// Must stay below bigPath: these globals are initialised in the order they are written, and this
// one copies the other's text.
const std::string bigDocument =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d=")" + bigPath +
    R"("/></svg>)";

void BM_PathData(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(glide::parsePath(bigPath));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bigPath.size()));
}
BENCHMARK(BM_PathData)->Unit(benchmark::kMillisecond);

void BM_ParseSVG(benchmark::State& state) {
    // The document is bigPath in a short wrapper, so this rate can be set beside BM_PathData's.
    for (auto _ : state) benchmark::DoNotOptimize(glide::ParseSVG(bigDocument));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bigDocument.size()));
}
BENCHMARK(BM_ParseSVG)->Unit(benchmark::kMillisecond);

void emptyStart(void*, const XML_Char*, const XML_Char**) {}
void emptyEnd(void*, const XML_Char*) {}

void BM_ExpatTokenize(benchmark::State& state) {
    for (auto _ : state) {
        // A parser takes one document, so each round makes and frees its own, and that cost is
        // part of the measured time.
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(p, emptyStart, emptyEnd);
        // The final 1 marks this as the whole document, so an unfinished one is refused; the size,
        // a little over 1 MiB, fits an int.
        bool ok = XML_Parse(p, bigDocument.data(), int(bigDocument.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(p);
        if (!ok) state.SkipWithError("expat refused the document");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bigDocument.size()));
}
BENCHMARK(BM_ExpatTokenize)->Unit(benchmark::kMillisecond);

// Documents of a megabyte in the shapes that cost the most per byte.
std::string worstDocument(int shape) {
    // At seven bytes an element, the empty paths come to nearly 150,000 elements, while the closes
    // make a single path of about a million commands.
    std::string doc = R"(<svg viewBox="0 0 1 1">)";
    if (shape == 0) {  // one path of a megabyte of closes: a segment per byte
        doc += R"(<path d="M0 0)";
        doc.append(1 << 20, 'z');
        doc += R"("/>)";
    } else {  // a megabyte of empty paths: the most elements
        while (doc.size() < (1 << 20)) doc += "<path/>";
    }
    return doc + "</svg>";
}

void BM_ParseSVGWorstShape(benchmark::State& state) {
    const std::string doc = worstDocument(int(state.range(0)));
    for (auto _ : state) {
        auto icon = glide::ParseSVG(doc);
        if (!icon) state.SkipWithError("refused");
        benchmark::DoNotOptimize(icon);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
    state.SetLabel(state.range(0) == 0 ? "1 MiB of closes" : "1 MiB of empty paths");
}
BENCHMARK(BM_ParseSVGWorstShape)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps each benchmark's byte rate for the
// comparison at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> Rates;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The library derives this counter from SetBytesProcessed. A run that has none adds no
            // entry.
            auto it = run.counters.find("bytes_per_second");
            // The name carries the arguments, as in BM_ParseManifest/0, so those runs get separate
            // entries; the three compared at the end have none.
            if (it != run.counters.end()) Rates[run.benchmark_name()] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv before the run; a filter given there can leave
    // some benchmarks out.
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto rate = [&](const std::string& name) {
        auto it = reporter.Rates.find(name);
        // A benchmark that was filtered out has no entry and counts as 0.
        return it == reporter.Rates.end() ? 0.0 : it->second / 1e6;
    };
    double path = rate("BM_PathData"), svg = rate("BM_ParseSVG"), expat = rate("BM_ExpatTokenize");
    // The ratios divide by the expat rate, so without that run the comparison is left out.
    if (expat > 0) {
        fmt::print("\nOn the same {:.1f} MB document: path data alone {:.1f} MB/s; "
                   "ParseSVG (expat and path data) {:.1f} MB/s; expat tokenizing alone {:.1f} MB/s.\n"
                   "ParseSVG / expat: {:.2f}; path data / expat: {:.2f}\n",
                   bigDocument.size() / 1e6, path, svg, expat, svg / expat, path / expat);
    }
    benchmark::Shutdown();
    return 0;
}
