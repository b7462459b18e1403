// What applying one capture costs: a 50-work capture (with 50 comments) applied
// as the dispatcher runs it (one transaction, committed) into a library of
// 10k assets with transcripts.
//
//   BM_ApplyCaptureNew     50 works not seen before
//   BM_ApplyCaptureAgain   the same 50 works captured again (merges)
#include <benchmark/benchmark.h>

#include <string>

#include "core_library.h"
#include "library/capture_apply.h"
#include "trust/rules.h"

namespace vantrel::bench {
namespace {

constexpr int WORKS = 50;

nlohmann::json capture_args(const std::string& capture_id, std::int64_t first_work, ZipfWords& words) {
  nlohmann::json assets = nlohmann::json::array();
  nlohmann::json comments = nlohmann::json::array();
  for (int i = 0; i < WORKS; ++i) {
    nlohmann::json doc = bench_asset_doc(first_work + i, words);
    doc["platform"] = "douyin";
    assets.push_back(std::move(doc));
    comments.push_back({{"id", "c" + std::to_string(first_work + i)},
                        {"workId", std::to_string(7000000000 + first_work + i)},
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

}  // namespace
}  // namespace vantrel::bench
