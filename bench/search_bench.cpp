// Search at 100k assets with transcripts (about 500 characters each), for
// words drawn from the library's own vocabulary at every frequency.
//
//   BM_SearchPhrase/<n>/<m>   3- and 4-character queries (the trigram phrase)
//   BM_SearchShort/<n>/<m>    1- and 2-character queries (the pair index)
//   BM_PlainLikeScan/<n>/<m>  a plain LIKE scan of the same rows for the
//                             2-character queries, every matching id read
// Also reported: the pages each query read into SQLite's page cache
// (pages_read_per_query: from the file, or from the system's cache of it) and
// the largest memory the page cache held (cache_mib; the program caps it at
// 128 MiB).
// p50 and p99 over the query set are reported as counters, in wall time
// (p50_ms, p99_ms) and in the CPU time of the searching thread (p50_cpu_ms,
// p99_cpu_ms), which on a loaded machine leaves out the waits for a core. <m> is how the
// queries meet the library:
//   0  warm: one connection as open_database leaves it, reused by every query
//   1  warm, with SQLite's default page cache (2 MB) and no memory map
//   2  cold program: every query on a new connection set up as the program
//      sets it up at start (open_database, then init_database), so nothing
//      is cached by SQLite but what the start read; the file is in the
//      system's cache: the first search after a start
//   3  cold machine: as 2, with the database file first dropped from the
//      system's cache (posix_fadvise), as the first search after a reboot
// Goals: p50 <= 5 ms and p99 <= 50 ms for 3+ characters, p50 <= 50 ms for
// 1 and 2 characters, warm and cold.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core_library.h"
#include "db/migrate.h"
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

void report_percentiles(benchmark::State& state, std::vector<double> ms, std::vector<double> cpu_ms,
                        std::size_t hits) {
  if (ms.empty()) return;
  for (auto* v : {&ms, &cpu_ms}) std::sort(v->begin(), v->end());
  auto at = [](const std::vector<double>& v, std::size_t percent) {
    return v[std::min(v.size() - 1, v.size() * percent / 100)];
  };
  state.counters["p50_ms"] = at(ms, 50);
  state.counters["p99_ms"] = at(ms, 99);
  state.counters["p50_cpu_ms"] = at(cpu_ms, 50);
  state.counters["p99_cpu_ms"] = at(cpu_ms, 99);
  state.counters["hits_per_query"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}

// CPU time of the calling thread.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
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
  std::vector<double> cpu_ms;
  std::size_t hits = 0;
  std::size_t i = 0;
  double pages_read = 0;
  double cache_bytes = 0;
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
      if (auto ready = db::init_database(conn, lib.cache); !ready) {
        state.SkipWithError(ready.error().chain().c_str());
        break;
      }
      state.ResumeTiming();
    }
    int unused = 0;
    int misses_before = 0;
    sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_MISS, &misses_before, &unused, 0);
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto n = fn(conn, q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu_ms.push_back(thread_cpu_ms() - c0);
    int misses_after = 0;
    int cache_used = 0;
    sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_MISS, &misses_after, &unused, 0);
    sqlite3_db_status(conn, SQLITE_DBSTATUS_CACHE_USED, &cache_used, &unused, 0);
    pages_read += static_cast<double>(misses_after - misses_before);
    cache_bytes = std::max(cache_bytes, static_cast<double>(cache_used));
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
  state.counters["pages_read_per_query"] = ms.empty() ? 0 : pages_read / static_cast<double>(ms.size());
  state.counters["cache_mib"] = cache_bytes / (1024.0 * 1024.0);
  report_percentiles(state, std::move(ms), std::move(cpu_ms), hits);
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

// Warm modes run for 3 s; a cold mode sets a connection up as at a start for
// every query, so it runs each query of the set twice instead.
void warm(benchmark::internal::Benchmark* b) {
  for (int mode : {0, 1}) b->Args({100000, mode});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
}
void cold(benchmark::internal::Benchmark* b, std::size_t queries) {
  for (int mode : {2, 3}) b->Args({100000, mode});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(static_cast<benchmark::IterationCount>(2 * queries));
}
BENCHMARK(BM_SearchPhrase)->Apply(warm);
BENCHMARK(BM_SearchPhrase)->Apply([](benchmark::internal::Benchmark* b) { cold(b, queries(false).size()); });
BENCHMARK(BM_SearchShort)->Apply(warm);
BENCHMARK(BM_SearchShort)->Apply([](benchmark::internal::Benchmark* b) { cold(b, queries(true).size()); });
BENCHMARK(BM_PlainLikeScan)->Args({100000, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PlainLikeScan)->Args({100000, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

}  // namespace
}  // namespace vantrel::bench
