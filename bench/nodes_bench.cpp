// nodes_bench: kes_nodes parse and write on the corpus, with simdjson's DOM
// parser and RapidJSON as reference points in the same binary.
//
//   nodes_bench [--quick] [benchmark flags] [file ...]   (default: the whole corpus)
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "kes_core.h"
#include "kes_core_testing.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"

namespace {

// text feeds kes_nodes and RapidJSON. padded holds the same bytes with the extra room after the
// end that simdjson reads into. name is the bare file name, and it becomes the last part of the
// benchmark names that print_summary looks up.
struct CorpusFile {
  std::string name;
  std::string text;
  simdjson::padded_string padded;
};

// Filled by main before anything reads it. Registered benchmarks keep pointers to the elements, so
// nothing may be added once registration has begun: a reallocation would leave those pointers
// dangling.
std::vector<CorpusFile>& corpus() {
  static std::vector<CorpusFile> files;
  return files;
}

// Returns false when the file cannot be opened, and out is then untouched. Binary mode keeps the
// bytes as they are on disk, so the sizes behind the MB/s figures are the real ones.
bool load(const std::string& path, CorpusFile& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out.name = std::filesystem::path(path).filename().string();
  out.text = buffer.str();
  out.padded = simdjson::padded_string(out.text);
  return true;
}

// Call it after the timing loop, when state.iterations() holds the number of passes made. Writers
// use it too, so their speed is also measured in bytes of input text, not of output.
void bytes_done(benchmark::State& state, const CorpusFile& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

// A parse that the library rejects would time the wrong thing.
bool kes_parses(benchmark::State& state, const CorpusFile& f) {
  JParseError error;
  JNode* node = jn_parse_n(f.text.data(), f.text.size(), &error);
  // Deleting before the error is looked at releases the node on both outcomes. On false the
  // benchmark is already marked as skipped, and the caller must return without entering its loop.
  jn_delete(node);
  if (error.message) state.SkipWithError(error.message);
  return !error.message;
}

// Parse includes releasing the document: a script's document is freed too.
void kes_parse(benchmark::State& state, const CorpusFile* f) {
  if (!kes_parses(state, *f)) return;
  for (auto _ : state) {
    JNode* node = jn_parse_n(f->text.data(), f->text.size());
    benchmark::DoNotOptimize(node);
    jn_delete(node);
  }
  bytes_done(state, *f);
}

// The parse happens once, outside the loop. The timed part is the writing plus host_free of the
// text, since each pass gets a new buffer.
void kes_write(benchmark::State& state, const CorpusFile* f) {
  if (!kes_parses(state, *f)) return;
  JNode* node = jn_parse_n(f->text.data(), f->text.size());
  for (auto _ : state) {
    size_t length = 0;
    char* text = jn_to_text(*node, &length);
    benchmark::DoNotOptimize(text);
    host_free(text);
  }
  jn_delete(node);
  bytes_done(state, *f);
}

// simdjson reuses its parser's buffers from one parse to the next, as its
// documentation recommends.
void simdjson_parse(benchmark::State& state, const CorpusFile* f) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(f->padded).get(doc)) {
      state.SkipWithError("simdjson rejected the text");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  bytes_done(state, *f);
}

void simdjson_write(benchmark::State& state, const CorpusFile* f) {
  // doc refers to memory owned by the parser, so the parser must stay alive, and must not parse
  // again, while doc is being written.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(f->padded).get(doc)) {
    state.SkipWithError("simdjson rejected the text");
    return;
  }
  for (auto _ : state) {
    // Making the string inside the loop puts its allocation and release into the measured time, as
    // kes_write does with its own text.
    std::string text = simdjson::minify(doc);
    benchmark::DoNotOptimize(text.data());
  }
  bytes_done(state, *f);
}

// Flags picks RapidJSON's number parsing: main registers the default mode and the full-precision
// one, which rounds correctly but costs more. Every pass builds and destroys a new Document, so
// allocation and release are timed, as in kes_parse.
template <unsigned Flags>
void rapidjson_parse(benchmark::State& state, const CorpusFile* f) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse<Flags>(f->text.data(), f->text.size());
    if (doc.HasParseError()) {
      state.SkipWithError("RapidJSON rejected the text");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  bytes_done(state, *f);
}

void rapidjson_write(benchmark::State& state, const CorpusFile* f) {
  rapidjson::Document doc;
  // Full precision costs nothing in the result here, because the parse is done before the loop
  // starts.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(f->text.data(), f->text.size());
  for (auto _ : state) {
    // A new buffer on each pass means that its growth is timed too, instead of being paid for by
    // the first pass alone.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  bytes_done(state, *f);
}

// Member names: 200,000 of 24 bytes that differ only in the middle against
// as many that differ at the start. A hash that skips bytes puts the first
// kind in a few buckets; one that reads every byte treats both alike.
enum class NameShape { start, middle };

// For i = 42 the middle shape gives AAAAAAAA00000042BBBBBBBB and the start shape
// 00000042AAAAAAAABBBBBBBB. The length stays at 24 bytes as long as i is not negative and has at
// most eight digits.
std::string member_name(NameShape shape, int i) {
  char name[32];
  std::snprintf(name, sizeof name, shape == NameShape::middle ? "AAAAAAAA%08dBBBBBBBB" : "%08dAAAAAAAABBBBBBBB", i);
  return name;
}

// names_decode multiplies indexes below this by 7919 in int arithmetic. The largest product is
// 199,999 * 7919 = 1,583,792,081, which still fits in 32 bits; a much larger count would overflow.
constexpr int kNames = 200000;

const std::string& names_text(NameShape shape) {
  static std::string texts[2];
  std::string& text = texts[static_cast<int>(shape)];
  // An empty string marks a text not built yet; a finished one has at least its braces. Each shape
  // is therefore built once and reused when the benchmark function is called again.
  if (text.empty()) {
    text = "{";
    for (int i = 0; i < kNames; ++i) {
      if (i) text += ',';
      text += '"' + member_name(shape, i) + "\":1";
    }
    text += '}';
  }
  return text;
}

// Decode the object, then look every member up by name.
void names_decode(benchmark::State& state, NameShape shape) {
  const std::string& text = names_text(shape);
  std::vector<std::string> names;
  // 7919 shares no factor with 200,000, so every member is looked up exactly once but not in
  // document order: i = 1 gives 7919, and i = 26 gives 205,894 % 200,000 = 5894.
  for (int i = 0; i < kNames; ++i) names.push_back(member_name(shape, (i * 7919) % kNames));
  for (auto _ : state) {
    JNode* doc = jn_parse_n(text.data(), text.size());
    for (const std::string& name : names) {
      if (!jn_find(*doc, name)) {
        state.SkipWithError("member not found");
        // Leaves just the lookup loop, so the document is still deleted below.
        break;
      }
    }
    jn_delete(doc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}

// The same object built in one pass, as Encode builds it.
void names_build(benchmark::State& state, NameShape shape) {
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back(member_name(shape, i));
  for (auto _ : state) {
    JBuild* b = jn_build_new();
    jn_build_open(b, "");
    for (const std::string& name : names) jn_build_integer(b, name, 1);
    jn_build_close(b, JNodeKind::Object);
    // The node has to be taken before the builder is deleted. doc then lives to the end of the
    // pass, so its destruction is part of the measured time.
    JNode doc = jn_build_take(b);
    benchmark::DoNotOptimize(doc);
    jn_build_delete(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}

// A lookup by name in an object of `members` members ("k1", "k2", ...):
// the index keeps it flat from 100 to 100,000.
void member_lookup(benchmark::State& state, int members) {
  std::string text = "{";
  for (int i = 1; i <= members; ++i) {
    text += i > 1 ? ",\"k" : "\"k";
    text += std::to_string(i);
    text += "\":1";
  }
  text += '}';
  JNode* doc = jn_parse_n(text.data(), text.size());
  std::vector<std::string> names;
  for (int j = 1; j <= 100; ++j) {
    names.push_back("k");
    // Spreads 100 names over the whole object. With 100,000 members the step is 1000, giving k993,
    // k1993 up to k99993. With 100 members the step would be 1 and j - 7 would start below k1, so
    // that size uses k1 to k100 directly.
    names.back() += std::to_string(members == 100 ? j : j * (members / 100) - 7);
  }
  for (auto _ : state) {
    for (const std::string& name : names) benchmark::DoNotOptimize(jn_find(*doc, name));
  }
  // Counts the 100 lookups of each pass, so the rate is per lookup whatever the size of the
  // object.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
  jn_delete(doc);
}

// The two candidates for hashing member names, on names as documents have
// them: every member name of the corpus files (many short), and the 24-byte
// names above. kes_nodes uses XXH3 with a seed.
std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const CorpusFile& f : corpus()) {
    // A rejected text adds no names: the parser then gives a Null node without children, which
    // fuzz_nodes checks.
    JNode* doc = jn_parse_n(f.text.data(), f.text.size());
    // An explicit stack of containers still to visit replaces recursion, so deep nesting does not
    // use up the call stack. Names come out grouped by container, not in document order, which
    // does not matter for hashing.
    std::vector<const JNode*> open = {doc};
    while (!open.empty()) {
      const JNode* n = open.back();
      open.pop_back();
      for (uint64_t i = 0; i < n->child_count(); ++i) {
        const JNode& c = jn_at(*n, i);
        // Only members of an object have names to collect. They are copied into strings because
        // the document is deleted before the hashes run.
        if (n->kind() == JNodeKind::Object) names.emplace_back(jn_name(c));
        if (c.child_count()) open.push_back(&c);
      }
    }
    jn_delete(doc);
  }
  return names;
}

// Both hashes arrive as function pointers, so they go through the same kind of call. Adding up the
// results and keeping the sum stops the compiler from dropping any hash. The names must outlive
// the run, as only a pointer is held.
template <class Hash>
void name_hash(benchmark::State& state, const std::vector<std::string>* names, Hash hash) {
  if (names->empty()) {
    state.SkipWithError("no names");
    return;
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& name : *names) sum += hash(name);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(names->size()));
}

uint64_t xxh3(const std::string& s) { return XXH3_64bits_withSeed(s.data(), s.size(), 0x5EED); }
uint64_t std_hash(const std::string& s) { return std::hash<std::string_view>()(s); }

// Keeps each benchmark's bytes and items per second (the median when
// repeated) for the summary printed after the run.
struct SummaryReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> rate;
  std::map<std::string, double> items;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With one repetition there are no aggregates, so the plain run supplies the figure. With
      // several, the median overwrites whatever a plain run stored, and the other aggregates, such
      // as the mean, are skipped.
      const bool plain = run.run_type == Run::RT_Iteration;
      if (!plain && run.aggregate_name != "median") continue;
      // The name as registered in main, without the suffixes added for repetitions or aggregates,
      // so a plain run and its median share one key.
      const std::string name = run.run_name.function_name;
      for (auto [counter, into] : {std::pair{"bytes_per_second", &rate}, std::pair{"items_per_second", &items}}) {
        auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        if (plain && into->count(name)) continue;  // repetitions: keep the median
        (*into)[name] = it->second.value;
      }
    }
    // The base class still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
};

// Member names and lookups: time per member, and the ratios set as goals.
void print_names_summary(const SummaryReporter& r) {
  // Turns items per second into nanoseconds per item: 20,000,000 per second becomes 50 ns. A
  // result of 0 stands for a benchmark with no recorded rate, for instance one left out by a
  // filter.
  auto ns = [&](const std::string& key) {
    auto it = r.items.find(key);
    return it == r.items.end() || it->second == 0 ? 0.0 : 1e9 / it->second;
  };
  const double decode_start = ns("names/decode+lookup/start"), decode_middle = ns("names/decode+lookup/middle");
  const double build_start = ns("names/build/start"), build_middle = ns("names/build/middle");
  const double small = ns("lookup/100"), large = ns("lookup/100000");
  // Both values are divisors below, so without them there is no table to print. The build row has
  // its own check.
  if (decode_start == 0 || small == 0) return;
  std::printf("\n| 200,000 member names | differ at the start | differ in the middle | middle/start |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::printf("| decode + lookup, per member | %.0f ns | %.0f ns | %.2fx |\n", decode_start, decode_middle,
              decode_middle / decode_start);
  if (build_start > 0)
    std::printf("| build (as Encode), per member | %.0f ns | %.0f ns | %.2fx |\n", build_start, build_middle,
                build_middle / build_start);
  std::printf("\n| member lookup by name | 100 members | 100,000 members | large/small |\n");
  std::printf("|---|---:|---:|---:|\n");
  std::printf("| per lookup | %.1f ns | %.1f ns | %.2fx |\n", small, large, large / small);
  std::printf("\n| hashing a member name | XXH3 (seeded) | std::hash |\n");
  std::printf("|---|---:|---:|\n");
  // These words must match the name endings that main gives the hash benchmarks.
  for (const char* set : {"corpus", "24-byte"}) {
    std::printf("| %s names | %.1f ns | %.1f ns |\n", set, ns(std::string("hash/xxh3/") + set),
                ns(std::string("hash/std/") + set));
  }
  std::printf("\nGoal (member names):\n");
  const double ratio = decode_middle / decode_start;
  std::printf("- names differing in the middle, decode + lookup: %.2fx those differing at the start (goal <= 1.5x): %s\n",
              ratio, ratio <= 1.5 ? "met" : "NOT met");
}

void print_summary(const SummaryReporter& r) {
  // Bytes per second as whole MB/s, so 1.25e9 prints as 1250; a dash when the benchmark left no
  // rate.
  auto cell = [&](const std::string& key) {
    auto it = r.rate.find(key);
    char out[32];
    if (it == r.rate.end()) return std::string("-");
    std::snprintf(out, sizeof out, "%.0f", it->second / 1e6);
    return std::string(out);
  };
  auto ratio = [&](const std::string& a, const std::string& b) {
    auto x = r.rate.find(a), y = r.rate.find(b);
    if (x == r.rate.end() || y == r.rate.end() || y->second == 0) return std::string("-");
    char out[32];
    std::snprintf(out, sizeof out, "%.2f", x->second / y->second);
    return std::string(out);
  };
  std::printf("\n| file | operation | kes_nodes MB/s | simdjson MB/s | RapidJSON MB/s | RapidJSON full-precision MB/s | kes_nodes/simdjson |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const CorpusFile& f : corpus()) {
    // The keys are put together exactly as main registers them. Renaming a benchmark there without
    // changing this turns its cells into dashes.
    const std::string p = "parse/", w = "write/", n = "/" + f.name;
    std::printf("| %s | parse | %s | %s | %s | %s | %s |\n", f.name.c_str(), cell(p + "kes_nodes" + n).c_str(),
                cell(p + "simdjson" + n).c_str(), cell(p + "rapidjson" + n).c_str(),
                cell(p + "rapidjson_fullprec" + n).c_str(),
                ratio(p + "kes_nodes" + n, p + "simdjson" + n).c_str());
    std::printf("| %s | write | %s | %s | %s | - | %s |\n", f.name.c_str(), cell(w + "kes_nodes" + n).c_str(),
                cell(w + "simdjson" + n).c_str(), cell(w + "rapidjson" + n).c_str(),
                ratio(w + "kes_nodes" + n, w + "simdjson" + n).c_str());
  }
  std::printf("(MB/s of the input text, 1 MB = 10^6 bytes)\n");

  // The goal: parsing at least a quarter of simdjson's DOM speed.
  bool heading = false;
  for (const char* name : {"twitter.json", "citm_catalog.json"}) {
    auto x = r.rate.find(std::string("parse/kes_nodes/") + name);
    auto y = r.rate.find(std::string("parse/simdjson/") + name);
    // A goal is reported only when both parsers have a rate for the file. The heading waits for
    // the first such file, so it never stands alone.
    if (x == r.rate.end() || y == r.rate.end() || y->second == 0) continue;
    if (!heading) std::printf("\nGoals:\n");
    heading = true;
    // For example, 900 MB/s against 3000 MB/s gives 0.30, which meets the goal.
    const double ratio = x->second / y->second;
    std::printf("- %s parse: %.2fx simdjson's DOM parse (goal >= 0.25x): %s\n", name, ratio,
                ratio >= 0.25 ? "met" : "NOT met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so flags given on the command line override them.
  std::vector<std::string> args = {argv[0], "--benchmark_repetitions=5",
                                   "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_report_aggregates_only=true"};
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      // Comes after the defaults and so replaces the five repetitions. A flag given later on the
      // command line can in turn override these two.
      args.push_back("--benchmark_repetitions=1");
      args.push_back("--benchmark_min_time=0.01");
    } else if (a.rfind("--", 0) == 0) {
      args.push_back(a);
    } else {
      names.push_back(a);
    }
  }
  std::vector<char*> cargs;
  // The pointers lead into the strings of args, so args must not change from here on.
  for (std::string& a : args) cargs.push_back(a.data());
  int cargc = static_cast<int>(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());

  const std::filesystem::path dir = KES_CORPUS_DIR;
  if (names.empty() || (names.size() == 1 && names[0] == "all")) {
    names.clear();
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception. The benchmarks on generated names still run.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting keeps the rows of the table in the same order from
    // run to run.
    std::sort(names.begin(), names.end());
  }
  corpus().reserve(names.size());
  for (const std::string& name : names) {
    // A bare name is looked up in the corpus directory; one with a slash is used as a path, so
    // ./a.json means the current directory.
    const std::string path = name.find('/') == std::string::npos ? (dir / name).string() : name;
    CorpusFile f;
    if (!load(path, f)) {
      std::printf("skip %s: not found (corpus at %s)\n", name.c_str(), dir.c_str());
      continue;
    }
    corpus().push_back(std::move(f));
  }
  for (NameShape shape : {NameShape::start, NameShape::middle}) {
    const std::string n = shape == NameShape::start ? "/start" : "/middle";
    benchmark::RegisterBenchmark(("names/decode+lookup" + n).c_str(), names_decode, shape)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("names/build" + n).c_str(), names_build, shape)->Unit(benchmark::kMillisecond);
  }
  // Must come after the files are loaded, since corpus_names reads them. The sets are static
  // because the benchmarks registered below keep their addresses until the run.
  static const std::vector<std::string> name_sets[2] = {corpus_names(), [] {
    std::vector<std::string> v;
    for (int i = 0; i < 10000; ++i) v.push_back(member_name(NameShape::middle, i));
    return v;
  }()};
  for (int set = 0; set < 2; ++set) {
    const std::string n = set ? "/24-byte" : "/corpus";
    benchmark::RegisterBenchmark(("hash/xxh3" + n).c_str(), name_hash<decltype(&xxh3)>, &name_sets[set], &xxh3);
    benchmark::RegisterBenchmark(("hash/std" + n).c_str(), name_hash<decltype(&std_hash)>, &name_sets[set], &std_hash);
  }
  for (int members : {100, 100000})
    benchmark::RegisterBenchmark(("lookup/" + std::to_string(members)).c_str(), member_lookup, members);
  if (corpus().empty()) std::printf("skip: no corpus files\n");

  for (const CorpusFile& f : corpus()) {
    const std::string n = "/" + f.name;
    benchmark::RegisterBenchmark(("parse/kes_nodes" + n).c_str(), kes_parse, &f);
    benchmark::RegisterBenchmark(("parse/simdjson" + n).c_str(), simdjson_parse, &f);
    benchmark::RegisterBenchmark(("parse/rapidjson" + n).c_str(), rapidjson_parse<rapidjson::kParseDefaultFlags>, &f);
    benchmark::RegisterBenchmark(("parse/rapidjson_fullprec" + n).c_str(),
                                 rapidjson_parse<rapidjson::kParseFullPrecisionFlag>, &f);
    benchmark::RegisterBenchmark(("write/kes_nodes" + n).c_str(), kes_write, &f);
    benchmark::RegisterBenchmark(("write/simdjson" + n).c_str(), simdjson_write, &f);
    benchmark::RegisterBenchmark(("write/rapidjson" + n).c_str(), rapidjson_write, &f);
  }

  SummaryReporter reporter;
  // The reporter collects the rates during this call, so both summaries have to wait until it
  // returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!corpus().empty()) print_summary(reporter);
  print_names_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
