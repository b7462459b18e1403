// What a capture costs the asset store, and what the JSON view costs the
// snapshot.
//
//   BM_SaveAssetNew/<library>     new assets into a library of <library> assets,
//                                 50 per transaction as one applied capture
//   BM_SaveAssetMerge/<library>   the same 50 works captured again (merges)
//   BM_ReadAssetDocuments         every `asset_documents` doc of 10k assets
//   BM_ReadAssetRows              the bare SELECT of the same rows and columns
// The last two give the cost of building the documents in SQL (their ratio).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "db/asset_store.h"
#include "db/sql.h"
#include "support/open_library.h"
#include "support/temp_dir.h"

namespace vantrel::db {
namespace {

constexpr int BATCH = 50;

nlohmann::json bench_doc(std::int64_t n, const std::string& id_prefix = "a") {
  const std::string work = std::to_string(7000000000 + n);
  return {{"id", id_prefix + std::to_string(n)},
          {"collectionId", "c" + std::to_string(n % 20)},
          {"collectionName", "合集"},
          {"platform", n % 3 == 0 ? "xiaohongshu" : "douyin"},
          {"workId", work},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "search"},
          {"captureLayer", "L1_PASSIVE_INTERCEPT"},
          {"url", "https://www.douyin.com/video/" + work},
          {"authorId", "u" + std::to_string(n % 500)},
          {"authorName", "作者" + std::to_string(n % 500)},
          {"title", "春天的风景 第" + std::to_string(n) + "期 城市漫步与美食探店"},
          {"descText", "今天带大家去看看这座城市最美的角落，记得点赞收藏关注。#旅行 #美食 #vlog " + work},
          {"tags", {"旅行", "美食", "vlog"}},
          {"coverUrl", "https://p3.example/cover/" + work + ".jpeg"},
          {"publishedAt", "2024-05-06T07:08:09+08:00"},
          {"durationMs", 31000 + n % 90000},
          {"metrics",
           {{"likes", 1000 + n}, {"comments", 50}, {"collects", 300}, {"shares", 20}, {"authorFans", 100000},
            {"likeToFansRatio", 0.01}, {"collectToLikeRatio", 0.3}}},
          {"mediaCandidates",
           {{{"index", 0}, {"url", "https://v.example/" + work + ".mp4"}, {"width", 1080}, {"height", 1920}}}}};
}

// A library of `size` assets in a temporary folder, built once per size.
struct Library {
  testing::TempDir dir;
  Connection conn;
  std::int64_t next = 0;

  explicit Library(std::int64_t size) {
    conn = testing::open_library(dir.path() / "vantrel.sqlite3", dir.path() / "media");
    auto tx = Transaction::begin(conn.get());
    for (; next < size; ++next) {
      if (!save_asset(conn.get(), bench_doc(next))) throw std::runtime_error("save_asset");
      if (next % 10 == 0) {
        execute(conn.get(), "INSERT INTO media VALUES(?,?,0,?)", next % 3 == 0 ? "xiaohongshu" : "douyin",
                std::to_string(7000000000 + next), "/m/" + std::to_string(next) + ".mp4");
      }
    }
    if (!tx->commit()) throw std::runtime_error("commit");
  }
};

Library& library(std::int64_t size) {
  static std::map<std::int64_t, std::unique_ptr<Library>> libraries;
  auto& lib = libraries[size];
  if (!lib) lib = std::make_unique<Library>(size);
  return *lib;
}

void BM_SaveAssetNew(benchmark::State& state) {
  Library& lib = library(state.range(0));
  for (auto _ : state) {
    auto tx = Transaction::begin(lib.conn.get());
    for (int i = 0; i < BATCH; ++i) {
      auto id = save_asset(lib.conn.get(), bench_doc(lib.next++, "n"));
      if (!id) state.SkipWithError(id.error().chain().c_str());
    }
    if (!tx->commit()) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_SaveAssetNew)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveAssetMerge(benchmark::State& state) {
  Library& lib = library(state.range(0));
  std::int64_t n = 0;
  for (auto _ : state) {
    auto tx = Transaction::begin(lib.conn.get());
    for (int i = 0; i < BATCH; ++i) {
      // A later capture of a stored work, in the same collection.
      auto id = save_asset(lib.conn.get(), bench_doc((n++ * 7919) % state.range(0), "m"));
      if (!id) state.SkipWithError(id.error().chain().c_str());
    }
    if (!tx->commit()) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_SaveAssetMerge)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAssetDocuments(benchmark::State& state) {
  static Library lib(10000);
  for (auto _ : state) {
    auto docs = query_list(lib.conn.get(), "SELECT doc FROM asset_documents",
                           [](const Statement& s) { return s.column_text(0); });
    if (!docs || docs->size() != 10000) state.SkipWithError("read");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadAssetDocuments)->Unit(benchmark::kMillisecond);

// The same rows and columns without building JSON: each column read as the
// SQL value it holds.
void BM_ReadAssetRows(benchmark::State& state) {
  static Library lib(10000);
  for (auto _ : state) {
    auto stmt = Statement::prepare(lib.conn.get(), "SELECT * FROM assets");
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    while (*stmt->step()) {
      for (int c = 0; c < stmt->column_count(); ++c) {
        SqlValue v = stmt->column_value(c);
        if (auto* s = std::get_if<std::string>(&v)) bytes += s->size();
      }
      ++rows;
    }
    if (rows != 10000) state.SkipWithError("read");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadAssetRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::db
