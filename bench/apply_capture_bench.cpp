// What applying one capture costs: a 50-work capture (with 50 comments) applied
// as the dispatcher runs it (one transaction, committed) into a library of
// 10k assets with transcripts.
//
//   BM_ApplyCaptureNew     50 works not seen before
//   BM_ApplyCaptureAgain   the same 50 works captured again (merges)
//   BM_ApplyCaptureTranscribed  50 works of the library, each with a
//                          transcript, captured again: every merge rewrites a
//                          full-text row that holds a whole transcript (and
//                          its entries in the search indexes)
//   BM_SaveVersion         a new 20-segment transcript version of one asset
//                          (saveVersion, committed), a different asset each time
#include <benchmark/benchmark.h>

#include <string>

#include "core_library.h"
#include "library/capture_apply.h"
#include "library/detail.h"
#include "trust/rules.h"

namespace vantrel::bench {
namespace {

constexpr int WORKS = 50;

// A capture of the works `first_work`, `first_work` + `step`, ... (50).
nlohmann::json capture_args(const std::string& capture_id, std::int64_t first_work, ZipfWords& words,
                            std::int64_t step = 1) {
  nlohmann::json assets = nlohmann::json::array();
  nlohmann::json comments = nlohmann::json::array();
  for (int i = 0; i < WORKS; ++i) {
    const std::int64_t work = first_work + i * step;
    nlohmann::json doc = bench_asset_doc(work, words);
    doc["platform"] = "douyin";
    assets.push_back(std::move(doc));
    comments.push_back({{"id", "c" + std::to_string(work)},
                        {"workId", std::to_string(7000000000 + work)},
                        {"content", words.sentence(12)},
                        {"authorName", "观众"},
                        {"likes", i * 3}});
  }
  return {{"id", capture_id},
          {"ruleVersion", trust::built_in_rules()["ruleVersion"]},
          {"emptyRate", 0.02},
          {"total", WORKS},
          {"assets", std::move(assets)},
          {"comments", std::move(comments)}};
}

void apply(benchmark::State& state, CoreLibrary& lib, const nlohmann::json& args) {
  sqlite3* conn = lib.conn.get();
  auto check = [&](const auto& r) {
    if (!r) state.SkipWithError(r.error().chain().c_str());
  };
  check(db::execute(conn, "BEGIN DEFERRED"));
  check(db::execute(conn, "INSERT INTO captures VALUES(?,'{\"platform\":\"douyin\"}')", args["id"].get<std::string>()));
  check(db::execute(conn, "COMMIT"));
  check(db::execute(conn, "BEGIN DEFERRED"));
  auto reply = library::apply_capture(conn, args);
  check(reply);
  check(db::execute(conn, "COMMIT"));
}

void BM_ApplyCaptureNew(benchmark::State& state) {
  CoreLibrary& lib = core_library(10000);
  ZipfWords words(99);
  std::int64_t next = 50000000;
  for (auto _ : state) {
    state.PauseTiming();
    const nlohmann::json args = capture_args(base::new_uuid_text(), next, words);
    next += WORKS;
    state.ResumeTiming();
    apply(state, lib, args);
  }
  state.SetItemsProcessed(state.iterations() * WORKS);
}
BENCHMARK(BM_ApplyCaptureNew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyCaptureAgain(benchmark::State& state) {
  CoreLibrary& lib = core_library(10000);
  ZipfWords words(98);
  for (auto _ : state) {
    state.PauseTiming();
    const nlohmann::json args = capture_args(base::new_uuid_text(), 60000000, words);
    state.ResumeTiming();
    apply(state, lib, args);
  }
  state.SetItemsProcessed(state.iterations() * WORKS);
}
BENCHMARK(BM_ApplyCaptureAgain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyCaptureTranscribed(benchmark::State& state) {
  CoreLibrary& lib = core_library(10000);
  ZipfWords words(97);
  // Works 1, 4, 7, ... are douyin works of the library (bench_asset_doc), so
  // the capture merges into them.
  std::int64_t first = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const nlohmann::json args = capture_args(base::new_uuid_text(), first, words, 3);
    first = (first + 3 * WORKS) % 9000;
    state.ResumeTiming();
    apply(state, lib, args);
  }
  state.SetItemsProcessed(state.iterations() * WORKS);
}
BENCHMARK(BM_ApplyCaptureTranscribed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveVersion(benchmark::State& state) {
  CoreLibrary& lib = core_library(10000);
  sqlite3* conn = lib.conn.get();
  ZipfWords words(96);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json segments = nlohmann::json::array();
    std::string full_text;
    for (int s = 0; s < 20; ++s) {
      const std::string text = words.sentence(10);
      segments.push_back({{"seq", s}, {"startMs", s * 1500}, {"endMs", s * 1500 + 1400}, {"text", text}});
      full_text += text;
    }
    const nlohmann::json args = {{"assetId", "asset-" + std::to_string(1000000 + (n++ * 7919) % 10000)},
                                 {"kind", "machine_raw"},
                                 {"engineName", "asr"},
                                 {"fullText", full_text},
                                 {"segments", std::move(segments)}};
    state.ResumeTiming();
    auto check = [&](const auto& r) {
      if (!r) state.SkipWithError(r.error().chain().c_str());
    };
    check(db::execute(conn, "BEGIN IMMEDIATE"));
    check(library::save_version(conn, args));
    check(db::execute(conn, "COMMIT"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::bench
