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
//   BM_SnapshotOneChanged/<n> the poll of a page that holds the last reply,
//                           after one work was edited (it moves to the front):
//                           only that work is sent, with the other members
//   BM_SnapshotJobMoved/<n> the same after a job's status changed: no work is
//                           sent, only the other members
//   (counters: bytes of the reply, changes_only the share of polls answered
//   with the changes alone, kept the heap the window keeps for them)
// BM_Snapshot is what every poll after a change cost before a page could be
// sent the changes alone (and what a caller that holds nothing still gets);
// compare its time and bytes with BM_SnapshotOneChanged's.
// Goal: BM_Snapshot within 1.2x of BM_SnapshotBareSql.
#include <benchmark/benchmark.h>
#include <malloc.h>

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

// One poll after `change`, by a page that holds the last reply and merges
// changes into it.
template <class Change>
void poll_after(benchmark::State& state, Change change) {
  CoreLibrary& lib = core_library(state.range(0));
  CountingHost host;
  library::AdmittedFiles admitted;
  library::SnapshotInputs inputs{47321, false, &admitted, trust::release_rules_key()};
  std::string held;
  // What the window keeps of its last reply once the text is sent (each
  // work's place and hash, the other members): heap in use before and after.
  const std::size_t heap_before = mallinfo2().uordblks;
  {
    auto warm = library::snapshot_reply(lib.conn.get(), host, inputs, {});
    if (!warm) state.SkipWithError(warm.error().chain().c_str());
    if (warm) held = warm->tag;
  }
  const std::size_t kept = mallinfo2().uordblks - heap_before;
  std::size_t bytes = 0;
  std::int64_t told = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run_or_skip(state, change(lib.conn.get(), ++round));
    state.ResumeTiming();
    run_or_skip(state, db::execute(lib.conn.get(), "BEGIN DEFERRED"));
    auto reply = library::snapshot_reply(lib.conn.get(), host, inputs, held, held);
    if (!reply) state.SkipWithError(reply.error().chain().c_str());
    if (reply && reply->text) bytes = reply->text->size();
    if (reply) {
      held = reply->tag;
      told += reply->delta ? 1 : 0;
    }
    run_or_skip(state, db::execute(lib.conn.get(), "COMMIT"));
    benchmark::DoNotOptimize(reply);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["changes_only"] = static_cast<double>(told) / static_cast<double>(std::max<std::int64_t>(round, 1));
  state.counters["kept"] = static_cast<double>(kept);
}

void BM_SnapshotOneChanged(benchmark::State& state) {
  poll_after(state, [](sqlite3* conn, std::int64_t round) {
    // A different work each time, edited now: it moves to the front.
    return db::execute(conn,
                       "UPDATE assets SET title=title||'·', updated_at=?1 "
                       "WHERE rowid=(SELECT rowid FROM assets LIMIT 1 OFFSET ?2)",
                       "2099-01-01T00:00:" + std::to_string(10 + round % 50) + "Z", (round * 7919) % 1000);
  });
}
BENCHMARK(BM_SnapshotOneChanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotJobMoved(benchmark::State& state) {
  poll_after(state, [](sqlite3* conn, std::int64_t round) {
    return db::execute(conn, "UPDATE jobs SET status=?1 WHERE rowid=(SELECT min(rowid) FROM jobs)",
                       round % 2 == 0 ? std::string("completed") : std::string("running"));
  });
}
BENCHMARK(BM_SnapshotJobMoved)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::bench
