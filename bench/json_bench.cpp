// JSON parse and write throughput. Each JSONParse figure sits beside simdjson's own DOM parse
// of the same bytes, so the cost of building the JSONValue tree reads as a ratio.
//
//   json_bench                                   recycling allocator (default)
//   QORCORE_MEMORY_RECYCLER=off json_bench       the same with the system allocator
//
// The */threads:4 rows run the same work on four threads at once (real time), which is where
// the two allocators differ most.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qorcore/serialization/JSON.h"

namespace {

using namespace qorcore::serialization;

const char kSmallRequest[] = R"({"id":7,"method":"Add","params":[1,2]})";

const char* const kCorpus[] = {"canada.json", "citm_catalog.json", "twitter.json"};

const std::string& CorpusText(std::size_t index) {
  static std::string texts[3];
  std::string& text = texts[index];
  if (text.empty()) {
    std::ifstream in(std::string(QOR_TESTDATA_DIR) + "/corpus/" + kCorpus[index], std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    if (text.empty()) std::fprintf(stderr, "missing corpus file %s\n", kCorpus[index]);
  }
  return text;
}

// Parse of the small request into a JSONValue (copied into a padded buffer per call).
void BM_ParseSmall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(JSONParse(kSmallRequest, sizeof kSmallRequest - 1));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_ParseSmall);

// The same with spare capacity after the text: parsed in place.
void BM_ParseSmallInPlace(benchmark::State& state) {
  char buffer[sizeof kSmallRequest + kJSONParsePadding] = {};
  std::memcpy(buffer, kSmallRequest, sizeof kSmallRequest - 1);
  for (auto _ : state) benchmark::DoNotOptimize(JSONParse(buffer, sizeof kSmallRequest - 1, sizeof buffer));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_ParseSmallInPlace);

// simdjson's DOM alone on the small request, parser reused.
void BM_SimdjsonDomSmall(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string text(std::string_view(kSmallRequest, sizeof kSmallRequest - 1));
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(text).error());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonDomSmall);

// The compact writer on the parsed small request.
void BM_WriteSmall(benchmark::State& state) {
  const JSONValue request = JSONParse(kSmallRequest);
  for (auto _ : state) benchmark::DoNotOptimize(GetJSONUTF8String(request, false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_WriteSmall);

// What a server does per call: parse the request, write a reply-sized text, free the tree.
void BM_ParseWriteSmall(benchmark::State& state) {
  for (auto _ : state) {
    const JSONValue request = JSONParse(kSmallRequest, sizeof kSmallRequest - 1);
    benchmark::DoNotOptimize(GetJSONUTF8String(request, false));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_ParseWriteSmall);
BENCHMARK(BM_ParseWriteSmall)->Threads(4)->UseRealTime();

// The failure path: a malformed request, rejected with its offset.
void BM_ParseInvalidSmall(benchmark::State& state) {
  const char text[] = R"({"id":7,"method":"Add","params":[1,2,]})";
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(JSONParse(text, sizeof text - 1));
    } catch (const JSONParseError& e) {
      benchmark::DoNotOptimize(e.Offset());
    }
  }
}
BENCHMARK(BM_ParseInvalidSmall);

// A corpus document into a JSONValue tree (parse, build, free).
void BM_ParseCorpus(benchmark::State& state) {
  const std::string& text = CorpusText(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kCorpus[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(JSONParse(text.data(), text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Threads(4)->UseRealTime();

// simdjson's DOM alone on the same document.
void BM_SimdjsonDomCorpus(benchmark::State& state) {
  const std::string& text = CorpusText(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kCorpus[state.range(0)]);
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(padded).error());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SimdjsonDomCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The compact writer on a corpus tree; bytes are the input's.
void BM_WriteCorpus(benchmark::State& state) {
  const std::string& text = CorpusText(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kCorpus[state.range(0)]);
  const JSONValue tree = JSONParse(text.data(), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(GetJSONUTF8String(tree, false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
