// What the page's poll costs: the workspace snapshot at 1k, 10k and 100k
// assets, against the bare SQL that produces the same documents.
//
//   BM_Snapshot/<n>         build_snapshot as a poll runs it after a write
//                           (inside a deferred transaction; files admitted
//                           by an earlier poll; the document assembled)
//   BM_SnapshotUnchanged/<n> a poll of an unchanged library by a window that
//                           holds its last reply
//   BM_SnapshotBareSql/<n>  the same list queries, each row's JSON text read
//                           and nothing else (the floor)
//   BM_SnapshotBareSqlCopied/<n> the bare SQL with each row's text copied into
//                           one reply buffer (what any reply made of these
//                           rows costs at least)
//   BM_SnapshotFirstPoll/<n> a poll of a new window: every media file checked
//                           and admitted
// Goal: BM_Snapshot within 1.2x of BM_SnapshotBareSql.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core_library.h"
#include "library/snapshot.h"
#include "platform/app_host.h"

namespace vantrel::bench {
namespace {

// A window that only counts what it is asked to admit.
class CountingHost : public platform::AppHost {
 public:
  std::optional<std::filesystem::path> pick_file(const std::vector<platform::FileFilter>&) override { return {}; }
  std::optional<std::filesystem::path> pick_folder() override { return {}; }
  std::optional<std::filesystem::path> save_file(const std::string&) override { return {}; }
  void admit_local_file(const std::filesystem::path&) override { ++admitted; }
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path(); }
  Result<std::filesystem::path> app_data_dir() const override { return std::filesystem::path(); }
  std::int64_t admitted = 0;
};

const char* const BARE_QUERIES[] = {
    "SELECT doc FROM asset_documents ORDER BY doc->>'$.updatedAt' DESC",
    "SELECT json_object('id',id,'name',name) FROM collections ORDER BY name",
    "SELECT json_object('wrong',wrong_variants_json->'$[0]','right',canonical_term) FROM glossary_terms ORDER BY rowid",
    "SELECT json_object('id',id,'platform',platform,'nickname',nickname,'handle',handle,'avatarUrl',avatar_url,"
    "'updatedAt',updated_at) FROM creator_accounts ORDER BY updated_at DESC",
    "SELECT json_object('id',id,'assetId',asset_id,'platform',platform,'publishType',publish_type,'title',title,"
    "'body',body,'tags',json(tags_json),'aiDeclared',json(CASE WHEN ai_declared<>0 THEN 'true' ELSE 'false' END),"
    "'status',status,'createdAt',created_at,'updatedAt',updated_at) FROM publish_drafts "
    "ORDER BY updated_at DESC, rowid DESC LIMIT 200",
    "SELECT json_quote(extension_id) FROM bridge_pairings ORDER BY rowid",
    "SELECT json_object('id',id,'envelope',json(envelope)) FROM captures ORDER BY rowid LIMIT 20",
    "SELECT json_object('id',id,'profile',json(profile_json)) FROM brand_personas ORDER BY updated_at DESC",
    "SELECT doc FROM job_docs",
};

void run_or_skip(benchmark::State& state, const Result<std::int64_t>& r) {
  if (!r) state.SkipWithError(r.error().chain().c_str());
}

void BM_Snapshot(benchmark::State& state) {
  CoreLibrary& lib = core_library(state.range(0));
  CountingHost host;
  library::AdmittedFiles admitted;
  library::SnapshotInputs inputs{47321, false, &admitted, trust::release_rules_key()};
  std::size_t bytes = 0;
  std::string held;
  {
    auto warm = library::snapshot_reply(lib.conn.get(), host, inputs, {});  // the first poll of this window
    if (!warm) state.SkipWithError(warm.error().chain().c_str());
    if (warm) held = warm->tag;
  }
  const bool changed = state.range(1) != 0;
  for (auto _ : state) {
    if (changed) {
      // Any write makes the next poll assemble the document again.
      state.PauseTiming();
      run_or_skip(state, db::execute(lib.conn.get(), "UPDATE settings SET value=value"));
      state.ResumeTiming();
    }
    run_or_skip(state, db::execute(lib.conn.get(), "BEGIN DEFERRED"));
    // What the op hands the window, which holds the last reply it got: a
    // new text, or none for an unchanged library.
    auto reply = library::snapshot_reply(lib.conn.get(), host, inputs, held);
    if (!reply) state.SkipWithError(reply.error().chain().c_str());
    if (reply && reply->text) bytes = reply->text->size();
    if (reply) held = reply->tag;
    run_or_skip(state, db::execute(lib.conn.get(), "COMMIT"));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["admitted"] = static_cast<double>(host.admitted);
}
BENCHMARK(BM_Snapshot)->ArgsProduct({{1000, 10000, 100000}, {1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotUnchanged(benchmark::State& state) { BM_Snapshot(state); }
BENCHMARK(BM_SnapshotUnchanged)->ArgsProduct({{1000, 10000, 100000}, {0}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotBareSql(benchmark::State& state) {
  CoreLibrary& lib = core_library(state.range(0));
  for (auto _ : state) {
    run_or_skip(state, db::execute(lib.conn.get(), "BEGIN DEFERRED"));
    std::size_t bytes = 0;
    for (const char* sql : BARE_QUERIES) {
      auto stmt = db::Statement::prepare(lib.conn.get(), sql);
      if (!stmt) {
        state.SkipWithError(stmt.error().chain().c_str());
        break;
      }
      while (*stmt->step()) {
        benchmark::DoNotOptimize(sqlite3_column_text(stmt->get(), 0));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0));
      }
    }
    run_or_skip(state, db::execute(lib.conn.get(), "COMMIT"));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SnapshotBareSql)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotBareSqlCopied(benchmark::State& state) {
  CoreLibrary& lib = core_library(state.range(0));
  std::size_t last = 0;
  for (auto _ : state) {
    run_or_skip(state, db::execute(lib.conn.get(), "BEGIN DEFERRED"));
    std::string out;
    out.reserve(last + last / 16);
    for (const char* sql : BARE_QUERIES) {
      auto stmt = db::Statement::prepare(lib.conn.get(), sql);
      if (!stmt) {
        state.SkipWithError(stmt.error().chain().c_str());
        break;
      }
      while (*stmt->step()) {
        out.append(reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
        out += ',';
      }
    }
    run_or_skip(state, db::execute(lib.conn.get(), "COMMIT"));
    last = out.size();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SnapshotBareSqlCopied)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotFirstPoll(benchmark::State& state) {
  CoreLibrary& lib = core_library(state.range(0));
  CountingHost host;
  for (auto _ : state) {
    library::AdmittedFiles admitted;
    library::SnapshotInputs inputs{47321, false, &admitted, trust::release_rules_key()};
    auto text = library::build_snapshot(lib.conn.get(), host, inputs);
    if (!text) state.SkipWithError(text.error().chain().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotFirstPoll)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::bench
