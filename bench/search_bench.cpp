// Search at 100k assets with transcripts (about 500 characters each), for
// words drawn from the library's own vocabulary at every frequency.
//
//   BM_SearchPhrase/<n>/<m>   3- and 4-character queries (the trigram phrase)
//   BM_SearchShort/<n>/<m>    1- and 2-character queries (the pair index)
//   BM_PlainLikeScan/<n>/<m>  a plain LIKE scan of the same rows for the
//                             2-character queries, every matching id read
// p50 and p99 over the query set are reported as counters. <m> is how the
// queries meet the library:
//   0  warm: one connection as open_database leaves it, reused by every query
//   1  warm, with SQLite's default page cache (2 MB) and no memory map
//   2  cold program: every query on a new connection (nothing cached by
//      SQLite, the file in the system's cache), as the first search after a
//      start
//   3  cold machine: as 2, with the database file first dropped from the
//      system's cache (posix_fadvise), as the first search after a reboot
// Goals: p50 <= 5 ms and p99 <= 50 ms for 3+ characters, p50 <= 50 ms for
// 1 and 2 characters, warm and cold.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core_library.h"
#include "db/open.h"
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
    if (short_words && chars == 2 && out.size() % 4 == 0) out.push_back(w.substr(0, base::cut_code_points(w, 1).size()));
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

// Runs a PRAGMA; returns its first value, if it answers one.
std::string run_pragma(sqlite3* conn, const std::string& sql) {
  std::string value;
  auto stmt = db::Statement::prepare(conn, sql);
  while (stmt && *stmt->step()) value = stmt->column_text(0);
  return value;
}

// Drops the library's files from the system's file cache.
void evict(const CoreLibrary& lib) {
  for (const char* name : {"vantrel.sqlite3", "vantrel.sqlite3-wal"}) {
    const int fd = ::open((lib.folder / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Runs `fn(conn, query)` for each query in turn as mode `mode` says, timing
// only `fn`.
template <class Fn>
void run_queries(benchmark::State& state, const std::vector<std::string>& qs, Fn&& fn) {
  CoreLibrary& lib = core_library(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string mmap_size = run_pragma(lib.conn.get(), "PRAGMA mmap_size");
  const std::string cache_size = run_pragma(lib.conn.get(), "PRAGMA cache_size");
  if (mode == 1) {
    run_pragma(lib.conn.get(), "PRAGMA mmap_size=0");
    run_pragma(lib.conn.get(), "PRAGMA cache_size=-2000");
  }
  std::vector<double> ms;
  std::size_t hits = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    db::Connection fresh;
    sqlite3* conn = lib.conn.get();
    if (mode >= 2) {
      state.PauseTiming();
      if (mode == 3) evict(lib);
      auto opened = db::open_database(lib.folder / "vantrel.sqlite3");
      if (!opened) {
        state.SkipWithError(opened.error().chain().c_str());
        break;
      }
      fresh = std::move(*opened);
      conn = fresh.get();
      state.ResumeTiming();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto n = fn(conn, q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!n) {
      state.SkipWithError(n.error().chain().c_str());
      break;
    }
    hits += *n;
  }
  if (mode == 1) {
    // Back to the program's settings for the benchmarks after this one.
    run_pragma(lib.conn.get(), "PRAGMA mmap_size=" + mmap_size);
    run_pragma(lib.conn.get(), "PRAGMA cache_size=" + cache_size);
  }
  state.counters["queries"] = static_cast<double>(qs.size());
  report_percentiles(state, std::move(ms), hits);
}

Result<std::size_t> search_count(sqlite3* conn, const std::string& q) {
  auto r = library::search_assets(conn, q);
  if (!r) return std::unexpected(r.error());
  return r->size();
}

void BM_SearchPhrase(benchmark::State& state) { run_queries(state, queries(false), search_count); }
void BM_SearchShort(benchmark::State& state) { run_queries(state, queries(true), search_count); }

void BM_PlainLikeScan(benchmark::State& state) {
  std::vector<std::string> two;
  for (const std::string& q : queries(true)) {
    if (base::count_code_points(q) == 2) two.push_back(q);
  }
  run_queries(state, two, [](sqlite3* conn, const std::string& q) -> Result<std::size_t> {
    auto stmt = db::prepare_bound(conn,
                                  "SELECT asset_id FROM assets_fts "
                                  "WHERE (title||desc_text||transcript_text||ocr_text) LIKE ?",
                                  "%" + q + "%");
    if (!stmt) return std::unexpected(stmt.error());
    std::size_t rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      benchmark::DoNotOptimize(sqlite3_column_text(stmt->get(), 0));
      ++rows;
    }
    return rows;
  });
}

void modes(benchmark::internal::Benchmark* b) {
  for (int mode : {0, 1, 2, 3}) b->Args({100000, mode});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SearchPhrase)->Apply(modes)->MinTime(3);
BENCHMARK(BM_SearchShort)->Apply(modes)->MinTime(3);
BENCHMARK(BM_PlainLikeScan)->Args({100000, 0})->Args({100000, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace vantrel::bench
