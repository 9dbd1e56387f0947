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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kes_core.h"
#include "kes_nodes.h"

namespace {

struct CorpusFile {
  std::string name;
  std::string text;
  simdjson::padded_string padded;
};

std::vector<CorpusFile>& corpus() {
  static std::vector<CorpusFile> files;
  return files;
}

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

void bytes_done(benchmark::State& state, const CorpusFile& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

// A parse that the library rejects would time the wrong thing.
bool kes_parses(benchmark::State& state, const CorpusFile& f) {
  JParseError error;
  JNode* node = jn_parse_n(f.text.data(), f.text.size(), &error);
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

void kes_write(benchmark::State& state, const CorpusFile* f) {
  if (!kes_parses(state, *f)) return;
  JNode* node = jn_parse_n(f->text.data(), f->text.size());
  for (auto _ : state) {
    size_t length = 0;
    char* text = node->to_text(&length);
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
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(f->padded).get(doc)) {
    state.SkipWithError("simdjson rejected the text");
    return;
  }
  for (auto _ : state) {
    std::string text = simdjson::minify(doc);
    benchmark::DoNotOptimize(text.data());
  }
  bytes_done(state, *f);
}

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
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(f->text.data(), f->text.size());
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  bytes_done(state, *f);
}

// Keeps each benchmark's bytes per second (the median when repeated) for
// the summary printed after the run.
struct SummaryReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool plain = run.run_type == Run::RT_Iteration;
      if (!plain && run.aggregate_name != "median") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (plain && rate.count(name)) continue;  // repetitions: keep the median
      rate[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_summary(const SummaryReporter& r) {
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
    if (x == r.rate.end() || y == r.rate.end() || y->second == 0) continue;
    if (!heading) std::printf("\nGoals:\n");
    heading = true;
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
      args.push_back("--benchmark_repetitions=1");
      args.push_back("--benchmark_min_time=0.01");
    } else if (a.rfind("--", 0) == 0) {
      args.push_back(a);
    } else {
      names.push_back(a);
    }
  }
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  int cargc = static_cast<int>(cargs.size());
  benchmark::Initialize(&cargc, cargs.data());

  const std::filesystem::path dir = KES_CORPUS_DIR;
  if (names.empty() || (names.size() == 1 && names[0] == "all")) {
    names.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
      if (entry.path().extension() == ".json") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
  }
  corpus().reserve(names.size());
  for (const std::string& name : names) {
    const std::string path = name.find('/') == std::string::npos ? (dir / name).string() : name;
    CorpusFile f;
    if (!load(path, f)) {
      std::printf("skip %s: not found (corpus at %s)\n", name.c_str(), dir.c_str());
      continue;
    }
    corpus().push_back(std::move(f));
  }
  if (corpus().empty()) {
    std::printf("skip: no corpus files\n");
    return 0;
  }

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
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
