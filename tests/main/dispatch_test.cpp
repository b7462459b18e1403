// The dispatcher: the op table, names that are not operations, the stage-2
// transaction (nothing of a failed handler or a failed commit stays), the
// step after a commit, a handler that throws, a broken lock, and that every
// operation name reaches a handler.
#include "main/dispatch.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <stdexcept>

#include "db/sql.h"
#include "main/dispatch_fixture.h"

namespace vantrel::main {
namespace {

using nlohmann::json;
using testing::DispatchTest;

TEST(OpTable, HoldsTheFortyEightNamesOnceWithTheirStages) {
  auto table = op_table();
  ASSERT_EQ(table.size(), 48u);
  std::set<std::string_view> names;
  int unlocked = 0;
  int probed = 0;
  for (const OpEntry& op : table) {
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    if (op.stage == OpStage::Unlocked) ++unlocked;
    if (op.stage == OpStage::ProbeThenLocked) ++probed;
  }
  EXPECT_EQ(unlocked, 28);
  EXPECT_EQ(probed, 2);
  for (std::string_view probe_first : {"snapshot", "saveFeishuConfig"}) {
    auto it = std::find_if(table.begin(), table.end(), [&](const OpEntry& op) { return op.name == probe_first; });
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->stage, OpStage::ProbeThenLocked);
  }
}

TEST(OpTable, IsExactlyTheWrittenListInItsOrder) {
  constexpr auto S1 = OpStage::Unlocked;
  constexpr auto S2 = OpStage::Locked;
  constexpr auto P2 = OpStage::ProbeThenLocked;
  const std::pair<std::string_view, OpStage> expected[] = {
      {"snapshot", P2},
      {"detail", S2},
      {"search", S2},
      {"import", S1},
      {"deleteAsset", S1},
      {"applyCapture", S2},
      {"job", S2},
      {"saveVersion", S2},
      {"glossary", S2},
      {"saveAnalysis", S2},
      {"savePersona", S2},
      {"deletePersona", S2},
      {"acceptRules", S2},
      {"pair", S2},
      {"media", S1},
      {"ensureOriginal", S1},
      {"cacheCover", S1},
      {"removeOriginal", S2},
      {"revealOriginal", S1},
      {"saveOriginal", S1},
      {"saveExport", S1},
      {"openOriginalPage", S1},
      {"openCreatorProfile", S1},
      {"cachePick", S1},
      {"openCache", S1},
      {"autoDelete", S2},
      {"hotFolderPick", S1},
      {"hotFolderScan", S1},
      {"openHotFolder", S1},
      {"hotFolderClear", S2},
      {"openBundledExtension", S1},
      {"syncFeishu", S1},
      {"saveFeishuConfig", P2},
      {"feishuCliStatus", S1},
      {"feishuCliLoginStart", S1},
      {"feishuCliLoginFinish", S1},
      {"feishuCliResolveUrl", S1},
      {"feishuCliBootstrap", S1},
      {"unlockFeishuSecret", S1},
      {"savePublishDraft", S2},
      {"prepareCreatorDraft", S1},
      {"markPublishDraftStatus", S2},
      {"deletePublishDraft", S2},
      {"unbindCreatorAccount", S2},
      {"openCreatorCenter", S1},
      {"saveJianyingDraft", S1},
      {"checkUpdate", S1},
      {"openUpdateUrl", S1},
  };
  auto table = op_table();
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].first) << "entry " << i;
    EXPECT_EQ(table[i].stage, expected[i].second) << expected[i].first;
    // Only removeOriginal has a step after its commit (the purge of the
    // files it queued).
    EXPECT_EQ(table[i].after_commit != nullptr, expected[i].first == "removeOriginal") << expected[i].first;
  }
}

TEST_F(DispatchTest, EveryNameReachesItsHandler) {
  // Empty arguments and cancelled dialogs: each operation answers, fails on
  // its own terms, or says that its feature is not there yet; none is
  // unknown.
  for (const OpEntry& op : op_table()) {
    auto reply = dispatch_op(state(), host_, op.name, json::object());
    if (reply) continue;
    EXPECT_NE(reply.error().message(), UNKNOWN_DESKTOP_COMMAND) << op.name;
    if (op.handler == nullptr) {
      EXPECT_EQ(reply.error().message(), "Operation not available yet: " + std::string(op.name));
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
}

TEST_F(DispatchTest, NamesAreComparedExactly) {
  for (std::string_view name : {"Snapshot", "SNAPSHOT", " snapshot", "snapshot ", "", "glossary\n", "vantrel"}) {
    EXPECT_EQ(error_of(name), UNKNOWN_DESKTOP_COMMAND) << '"' << name << '"';
  }
}

TEST_F(DispatchTest, BrokenLockIsReportedBeforeAnUnknownName) {
  state().db.poison_for_testing();
  EXPECT_EQ(error_of("Snapshot"), "Database unavailable");
  EXPECT_EQ(error_of("glossary", {{"wrong", "a"}, {"right", "b"}}), "Database unavailable");
}

TEST_F(DispatchTest, FailedStageTwoHandlerLeavesNothingBehind) {
  // glossary deletes the old term and then inserts the new one; make the
  // insert fail after the delete ran.
  ASSERT_TRUE(call("glossary", {{"wrong", "x"}, {"right", "old"}}));
  exec(
      "CREATE TEMP TRIGGER refuse_new_term BEFORE INSERT ON glossary_terms WHEN NEW.canonical_term='new' "
      "BEGIN SELECT RAISE(ABORT,'refused by test'); END");
  EXPECT_EQ(error_of("glossary", {{"wrong", "x"}, {"right", "new"}}), "refused by test");
  EXPECT_EQ(text("SELECT canonical_term FROM glossary_terms"), "old");
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 1);

  // The connection is out of the transaction and the lock is free.
  ASSERT_TRUE(call("glossary", {{"wrong", "y"}, {"right", "other"}}));
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 2);
}

TEST_F(DispatchTest, UnknownNameRollsItsTransactionBack) {
  EXPECT_EQ(error_of("nope"), UNKNOWN_DESKTOP_COMMAND);
  auto guard = db::lock_database(state());
  ASSERT_TRUE(guard);
  EXPECT_NE(sqlite3_get_autocommit(guard->conn()), 0);
}

TEST_F(DispatchTest, SnapshotGetsTheProbesAnswerKeptForThirtySeconds) {
  // A stand-in lark-cli on the probe's own folder list and a clock the test
  // moves; the snapshot's Feishu view carries the probe's answer.
  testing::write_file(root() / "bin" / feishu::LARK_CLI_NAME, "#!/bin/sh\nexit 0\n");
  ::chmod((root() / "bin" / feishu::LARK_CLI_NAME).c_str(), 0755);
  auto now = feishu::LarkCliProbe::Clock::now();
  feishu::LarkCliProbe probe({[&] { return (root() / "bin").string(); }, [&] { return now; }});
  feishu::set_lark_cli_probe_for_testing(&probe);
  auto cli_available = [&]() -> std::optional<bool> {
    auto snapshot = call("snapshot");
    EXPECT_TRUE(snapshot) << snapshot.error().message();
    if (!snapshot) return std::nullopt;
    return (*snapshot)["feishu"]["cliAvailable"].get<bool>();
  };

  EXPECT_EQ(cli_available(), true);
  std::filesystem::remove(root() / "bin" / feishu::LARK_CLI_NAME);
  now += std::chrono::seconds(29);
  EXPECT_EQ(cli_available(), true);  // removed, but the answer is 29 s old
  now += std::chrono::seconds(1);
  EXPECT_EQ(cli_available(), false);
}

// ---------------------------------------------------------------------------
// The dispatcher over tables of the tests' own handlers

// A child row whose parent is missing: accepted by the statement, refused by
// the commit (the key is checked at the end of the transaction).
Result<OpReply> write_then_break_commit(OpCall& call) {
  if (auto r = db::execute(call.conn, "INSERT INTO kept(v) VALUES('written')"); !r) return fail(r.error());
  if (auto r = db::execute(call.conn, "INSERT INTO child(parent) VALUES('missing')"); !r) return fail(r.error());
  return OpReply(json("handler done"));
}

Result<OpReply> write_row(OpCall& call) {
  if (auto r = db::execute(call.conn, "INSERT INTO kept(v) VALUES('written')"); !r) return fail(r.error());
  return OpReply(json("handler done"));
}

int g_after_commit_calls = 0;
std::int64_t g_rows_seen_after_commit = -1;

Result<void> count_after_commit(sqlite3* conn) {
  ++g_after_commit_calls;
  // Outside any transaction: what it reads is committed.
  if (sqlite3_get_autocommit(conn) == 0) return fail("still inside the transaction");
  auto rows = db::query_one(conn, "SELECT count(*) FROM kept", [](const db::Statement& s) { return s.column_int64(0); });
  if (!rows) return fail(rows.error());
  g_rows_seen_after_commit = *rows;
  return {};
}

Result<void> failing_after_commit(sqlite3*) {
  ++g_after_commit_calls;
  return fail("after-commit step failed");
}

Result<OpReply> answer_null(OpCall&) { return OpReply(); }

Result<OpReply> throw_exception(OpCall&) { throw std::runtime_error("boom"); }
Result<OpReply> throw_other(OpCall&) { throw 42; }

Result<OpReply> write_then_throw(OpCall& call) {
  if (auto r = db::execute(call.conn, "INSERT INTO kept(v) VALUES('written')"); !r) return fail(r.error());
  throw std::runtime_error("boom");
}

class OwnTableTest : public DispatchTest {
 protected:
  OwnTableTest() {
    exec("CREATE TABLE kept(v TEXT)");
    exec("CREATE TABLE parent(id TEXT PRIMARY KEY)");
    exec("CREATE TABLE child(parent TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
    g_after_commit_calls = 0;
    g_rows_seen_after_commit = -1;
  }

  Result<OpReply> run(const OpEntry& entry) { return dispatch_in({&entry, 1}, state(), host_, entry.name, json::object()); }

  bool lock_is_usable() {
    auto guard = db::lock_database(state());
    return guard.has_value() && sqlite3_get_autocommit(guard->conn()) != 0;
  }
};

TEST_F(OwnTableTest, FailedCommitRollsBackReportsTheDatabaseErrorAndSkipsTheStepAfter) {
  auto reply = run({"breaksCommit", OpStage::Locked, write_then_break_commit, count_after_commit});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(g_after_commit_calls, 0);
  EXPECT_EQ(count("SELECT count(*) FROM kept"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM child"), 0);
  EXPECT_TRUE(lock_is_usable());
}

TEST_F(OwnTableTest, StepAfterCommitSeesTheCommittedRowsAndItsFailureIsTheReply) {
  auto reply = run({"writes", OpStage::Locked, write_row, count_after_commit});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->value(), json("handler done"));
  EXPECT_EQ(g_after_commit_calls, 1);
  EXPECT_EQ(g_rows_seen_after_commit, 1);

  // The step fails after the commit: the operation fails, the commit stands.
  reply = run({"writes", OpStage::Locked, write_row, failing_after_commit});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "after-commit step failed");
  EXPECT_EQ(count("SELECT count(*) FROM kept"), 2);
  EXPECT_TRUE(lock_is_usable());

  // A stage-1 entry has no transaction of the dispatcher and no step after.
  reply = run({"unlocked", OpStage::Unlocked, answer_null, count_after_commit});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(g_after_commit_calls, 2);
}

TEST_F(OwnTableTest, EntryWithoutAHandlerIsNotAvailableYet) {
  // Whatever its stage, an entry whose handler has not landed answers with its
  // name, leaves no transaction open and runs no step after a commit.
  for (OpStage stage : {OpStage::Unlocked, OpStage::Locked, OpStage::ProbeThenLocked}) {
    auto reply = run({"later", stage, nullptr, count_after_commit});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), "Operation not available yet: later");
    EXPECT_TRUE(lock_is_usable());
  }
  EXPECT_EQ(g_after_commit_calls, 0);
}

TEST_F(OwnTableTest, ThrowingHandlerEndsAbnormallyAndBreaksALockItHeld) {
  // Without the lock: the call fails with the one text; the lock stays usable.
  for (OpHandler handler : {throw_exception, throw_other}) {
    auto reply = run({"throws", OpStage::Unlocked, handler});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message(), OPERATION_ENDED_ABNORMALLY);
    EXPECT_TRUE(lock_is_usable());
  }
  // Holding the lock inside the transaction: the lock is broken, as a worker
  // that died holding it would leave it, and no step after a commit runs.
  auto reply = run({"throws", OpStage::Locked, write_then_throw, count_after_commit});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), OPERATION_ENDED_ABNORMALLY);
  EXPECT_EQ(g_after_commit_calls, 0);
  EXPECT_EQ(error_of("glossary", {{"wrong", "a"}, {"right", "b"}}), "Database unavailable");
  EXPECT_TRUE(state().db.poisoned());
}

// removeOriginal's entry as the op table has it, with a handler that runs the
// real one and then makes the commit fail.
OpHandler g_remove_original = nullptr;
Result<OpReply> remove_original_then_break_commit(OpCall& call) {
  auto reply = g_remove_original(call);
  if (!reply) return reply;
  if (auto r = db::execute(call.conn, "INSERT INTO child(parent) VALUES('missing')"); !r) return fail(r.error());
  return reply;
}

TEST_F(OwnTableTest, RemovedOriginalIsDeletedOnlyOnceTheRemovalIsCommitted) {
  const OpEntry* real = nullptr;
  for (const OpEntry& entry : op_table()) {
    if (entry.name == "removeOriginal") real = &entry;
  }
  ASSERT_NE(real, nullptr);
  g_remove_original = real->handler;
  const std::filesystem::path original = add_video_with_original();
  const json forced = {{"assetId", "a1"}, {"force", true}};

  // The commit fails: the asset keeps its original, nothing stays queued and
  // the file is not touched.
  const OpEntry broken{"removeOriginal", real->stage, remove_original_then_break_commit, real->after_commit};
  auto reply = dispatch_in({&broken, 1}, state(), host_, "removeOriginal", forced);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(std::filesystem::exists(original));
  EXPECT_EQ(text("SELECT media_local_path FROM assets WHERE id='a1'"), original.string());
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);

  // Committed: the step after the commit deletes the file nothing references.
  reply = dispatch_in({real, 1}, state(), host_, "removeOriginal", forced);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_FALSE(std::filesystem::exists(original));
  EXPECT_EQ(text("SELECT media_local_path FROM assets WHERE id='a1'"), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

TEST(OpReplyText, TextRepliesPassThroughAndValuesAreSerialised) {
  OpReply text = OpReply::from_json_text(R"({"a":[1,2]})");
  EXPECT_TRUE(text.holds_text());
  EXPECT_EQ(*text.json_text(), R"({"a":[1,2]})");
  EXPECT_EQ((*text.to_json())["a"][1], 2);

  OpReply value(json{{"b", "c"}});
  EXPECT_EQ(*value.json_text(), R"({"b":"c"})");
  // A string that is not UTF-8 cannot go to the page as JSON.
  EXPECT_FALSE(OpReply(json(std::string("\xff"))).json_text().has_value());
}

}  // namespace
}  // namespace vantrel::main
