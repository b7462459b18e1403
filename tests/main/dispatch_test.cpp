// The dispatcher: the op table, names that are not operations, the stage-2
// transaction (nothing of a failed handler stays), a broken lock, and that
// every operation name reaches a handler.
#include "main/dispatch.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "main/dispatch_fixture.h"

namespace vantrel::main {
namespace {

using nlohmann::json;
using testing::DispatchTest;

TEST(OpTable, HoldsTheFortySevenNamesOnceWithTheirStages) {
  auto table = op_table();
  ASSERT_EQ(table.size(), 47u);
  std::set<std::string_view> names;
  int unlocked = 0;
  int probed = 0;
  for (const OpInfo& op : table) {
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    if (op.stage == OpStage::Unlocked) ++unlocked;
    if (op.stage == OpStage::ProbeThenLocked) ++probed;
  }
  EXPECT_EQ(unlocked, 27);
  EXPECT_EQ(probed, 2);
  for (std::string_view probe_first : {"snapshot", "saveFeishuConfig"}) {
    auto it = std::find_if(table.begin(), table.end(), [&](const OpInfo& op) { return op.name == probe_first; });
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->stage, OpStage::ProbeThenLocked);
  }
}

TEST_F(DispatchTest, EveryNameReachesItsHandler) {
  // Empty arguments and cancelled dialogs: each operation answers, fails on
  // its own terms, or says that its feature is not there yet; none is
  // unknown.
  for (const OpInfo& op : op_table()) {
    auto reply = dispatch_op(state(), host_, op.name, json::object());
    if (reply) continue;
    EXPECT_NE(reply.error().message(), UNKNOWN_DESKTOP_COMMAND) << op.name;
    if (!op.wired) {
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
