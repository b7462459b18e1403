// Search at 100k assets with transcripts (about 500 characters each), for
// words drawn from the library's own vocabulary at every frequency.
//
//   BM_SearchPhrase/<n>    3- and 4-character queries (the trigram phrase
//                          path); p50 and p99 over the query set as counters
//   BM_SearchShort/<n>     2-character queries (the LIKE path)
//   BM_PlainLikeScan/<n>   a plain LIKE scan of the same rows for the same
//                          2-character queries, every matching id read
// The second argument, when 1, gives the connection a memory-mapped file and
// a 64 MiB page cache (PRAGMA mmap_size, cache_size) to show what the page
// reads of a 1.5 GB library cost with the connection's default settings.
// Goals: phrase p50 <= 5 ms; BM_SearchShort within 1.2x of BM_PlainLikeScan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core_library.h"
#include "library/search.h"

namespace vantrel::bench {
namespace {

// Queries at ranks spread over the whole vocabulary (common to rare).
std::vector<std::string> queries(bool short_words) {
  std::mt19937_64 rng(7);
  const auto& words = vocabulary();
  std::vector<std::string> out;
  for (std::size_t rank = 0; rank < words.size() && out.size() < 60; rank += 1 + rng() % 120) {
    const std::string& w = words[rank];
    const std::size_t chars = base::count_code_points(w);
    if (short_words && chars == 2) out.push_back(w);
    if (!short_words && chars == 3) out.push_back(w);
    if (!short_words && chars == 2 && rank + 1 < words.size() && base::count_code_points(words[rank + 1]) == 2) {
      out.push_back(w + words[rank + 1]);  // a 4-character query
    }
  }
  return out;
}

void report_percentiles(benchmark::State& state, std::vector<double> ms, std::size_t hits) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}

void configure(CoreLibrary& lib, bool mapped) {
  const char* mmap = mapped ? "PRAGMA mmap_size=4294967296" : "PRAGMA mmap_size=0";
  const char* cache = mapped ? "PRAGMA cache_size=-65536" : "PRAGMA cache_size=-2000";
  for (const char* sql : {mmap, cache}) {
    auto stmt = db::Statement::prepare(lib.conn.get(), sql);
    while (stmt && *stmt->step()) {
    }
  }
}

void run_search(benchmark::State& state, bool short_words) {
  CoreLibrary& lib = core_library(state.range(0));
  configure(lib, state.range(1) == 1);
  const std::vector<std::string> qs = queries(short_words);
  std::vector<double> ms;
  std::size_t hits = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto r = library::search_assets(lib.conn.get(), q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      break;
    }
    hits += r->size();
  }
  state.counters["queries"] = static_cast<double>(qs.size());
  report_percentiles(state, std::move(ms), hits);
}

void BM_SearchPhrase(benchmark::State& state) { run_search(state, false); }
BENCHMARK(BM_SearchPhrase)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_SearchShort(benchmark::State& state) { run_search(state, true); }
BENCHMARK(BM_SearchShort)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_PlainLikeScan(benchmark::State& state) {
  CoreLibrary& lib = core_library(state.range(0));
  configure(lib, state.range(1) == 1);
  const std::vector<std::string> qs = queries(true);
  std::vector<double> ms;
  std::size_t rows = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    const auto t0 = std::chrono::steady_clock::now();
    auto stmt = db::prepare_bound(lib.conn.get(),
                                  "SELECT asset_id FROM assets_fts "
                                  "WHERE (title||desc_text||transcript_text||ocr_text) LIKE ?",
                                  "%" + q + "%");
    while (stmt && *stmt->step()) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt->get(), 0));
      ++rows;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, std::move(ms), rows);
}
BENCHMARK(BM_PlainLikeScan)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
}  // namespace vantrel::bench
