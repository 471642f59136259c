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
#include <string_view>

#include "qorcore/serialization/JSON.h"

namespace {

using namespace qorcore::serialization;
using qorcore::UTF8String;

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

// The same parse building only the members a server's dispatch reads: "id", "method", "params"
// (and "xid"), not the object around them.
void BM_ParseMembersSmallInPlace(benchmark::State& state) {
  char buffer[sizeof kSmallRequest + kJSONParsePadding] = {};
  std::memcpy(buffer, kSmallRequest, sizeof kSmallRequest - 1);
  static constexpr std::string_view kKeys[] = {"id", "method", "params", "xid"};
  for (auto _ : state) {
    JSONValue found[4];
    JSONParseMembers(buffer, sizeof kSmallRequest - 1, sizeof buffer, kKeys, 4, found, nullptr);
    benchmark::DoNotOptimize(found[2]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_ParseMembersSmallInPlace);

// The same as the endpoints parse it, under the default bound of QorMarshalMaxMessageNodes: a
// text this short cannot reach it, so nothing is counted.
void BM_ParseMembersSmallBounded(benchmark::State& state) {
  char buffer[sizeof kSmallRequest + kJSONParsePadding] = {};
  std::memcpy(buffer, kSmallRequest, sizeof kSmallRequest - 1);
  static constexpr std::string_view kKeys[] = {"id", "method", "params", "xid"};
  for (auto _ : state) {
    JSONValue found[4];
    JSONParseMembers(buffer, sizeof kSmallRequest - 1, sizeof buffer, kKeys, 4, found, nullptr, 1000000);
    benchmark::DoNotOptimize(found[2]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_ParseMembersSmallBounded);

// A short text under a bound it may reach: counted on the DOM's tape before the tree is built
// (compare with BM_ParseSmallUncounted, the same text without a bound).
void BM_ParseSmallCounted(benchmark::State& state) {
  const std::string text = R"({"id":7,"method":"Add","params":[1,2,[3,4,{"a":5}]]})";
  for (auto _ : state) benchmark::DoNotOptimize(JSONParse(text.data(), text.size(), text.size(), 20));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSmallCounted);

void BM_ParseSmallUncounted(benchmark::State& state) {
  const std::string text = R"({"id":7,"method":"Add","params":[1,2,[3,4,{"a":5}]]})";
  for (auto _ : state) benchmark::DoNotOptimize(JSONParse(text.data(), text.size(), text.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSmallUncounted);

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

// The same request built in this executable, as an application or qormarshal builds its
// replies, and written by qorcore: the writer's type test sees another binary's type_info.
void BM_WriteSmallBuiltHere(benchmark::State& state) {
  grammar::object members;
  members.emplace("id", MakeJSONValue(7LL));
  members.emplace("method", MakeJSONValue(UTF8String("Add")));
  grammar::array params;
  params.push_back(MakeJSONValue(1LL));
  params.push_back(MakeJSONValue(2LL));
  members.emplace("params", MakeJSONValue(std::move(params)));
  const JSONValue request = MakeJSONValue(std::move(members));
  for (auto _ : state) benchmark::DoNotOptimize(GetJSONUTF8String(request, false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof kSmallRequest - 1));
}
BENCHMARK(BM_WriteSmallBuiltHere);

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

// The floor of the tree type: the nodes of a corpus document built from simdjson's DOM (parsed
// once, outside the loop) in the plainest way and freed, so nothing but the JSONValue tree's own
// allocations (control blocks through the recycler, as JSONParse
// makes them), inserts and frees is timed. JSONParse cannot go below DOM + this.
template <class T>
JSONValue Floor(T&& value) {
  return std::allocate_shared<std::any>(qorcore::STLAllocator<std::any>(), std::forward<T>(value));
}

JSONValue FloorNode(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array a = e.get_array().value_unsafe();
      grammar::array array;
      array.reserve(a.size());
      for (const simdjson::dom::element child : a) array.push_back(FloorNode(child));
      return Floor(std::move(array));
    }
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object o = e.get_object().value_unsafe();
      grammar::object object;
      for (const simdjson::dom::key_value_pair member : o) {
        object.insert_or_assign(object.end(), UTF8String(member.key), FloorNode(member.value));
      }
      return Floor(std::move(object));
    }
    case simdjson::dom::element_type::INT64: return Floor(static_cast<long long>(e.get_int64().value_unsafe()));
    case simdjson::dom::element_type::UINT64:
      return Floor(static_cast<unsigned long long>(e.get_uint64().value_unsafe()));
    case simdjson::dom::element_type::DOUBLE: return Floor(e.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: return Floor(UTF8String(e.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL: return Floor(e.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: break;
  }
  return Floor(NullType{});
}

void BM_TreeFloorCorpus(benchmark::State& state) {
  const std::string& text = CorpusText(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kCorpus[state.range(0)]);
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
    state.SkipWithError("corpus document refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(FloorNode(root));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TreeFloorCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The compact writer on a corpus tree; bytes are the input's.
void BM_WriteCorpus(benchmark::State& state) {
  const std::string& text = CorpusText(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kCorpus[state.range(0)]);
  const JSONValue tree = JSONParse(text.data(), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(GetJSONUTF8String(tree, false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteCorpus)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One 1 MiB string written: plain text (0), a newline every 64 bytes (1), every other byte a
// two-byte character (2). Bytes are the string's.
void BM_WriteLargeString(benchmark::State& state) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  UTF8String text(std::size_t{1} << 20, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = kAlphabet[i % (sizeof kAlphabet - 1)];
    if (state.range(0) == 1 && i % 64 == 63) text[i] = '\n';
    if (state.range(0) == 2 && i % 3 == 1) text.replace(i, 2, "\xC3\xA9"), ++i;
  }
  const JSONValue value = MakeJSONValue(std::any(text));
  for (auto _ : state) benchmark::DoNotOptimize(GetJSONUTF8String(value, false));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteLargeString)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
