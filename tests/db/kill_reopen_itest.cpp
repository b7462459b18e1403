// A writer killed with SIGKILL in the middle of storing assets leaves a
// database that opens cleanly: SQLite's integrity check and the full-text
// index's own check pass, and every asset whose commit was reported is there
// with its full-text row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "db/asset_store.h"
#include "db/migrate.h"
#include "db/open.h"
#include "db/sql.h"
#include "support/temp_dir.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;

nlohmann::json doc(int round, int i) {
  const std::string work = std::to_string(round * 1000000 + i);
  return {{"id", "r" + std::to_string(round) + "-" + std::to_string(i)},
          {"collectionId", "c" + std::to_string(i % 7)},
          {"platform", "douyin"},
          {"workId", work},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "search"},
          {"captureLayer", "L1_PASSIVE_INTERCEPT"},
          {"title", "标题 " + work + " 春天的风景"},
          {"descText", std::string(200 + i % 300, 'd')},
          {"tags", {"a", "b"}},
          {"mediaCandidates", {{{"index", 0}, {"url", "https://v.example/" + work}}}}};
}

// The child: stores assets one transaction each, forever, reporting the index
// of each committed one on `fd`. Never returns.
[[noreturn]] void write_until_killed(const fs::path& file, int round, int fd) {
  auto conn = open_database(file);
  if (!conn || !init_database(conn->get(), file.parent_path() / "media")) _exit(2);
  for (int i = 0;; ++i) {
    auto tx = Transaction::begin(conn->get());
    if (!tx) _exit(3);
    auto id = save_asset(conn->get(), doc(round, i));
    if (!id) _exit(4);
    // A second write in the same transaction: the asset's transcript and the
    // refreshed full-text row must commit together or not at all.
    if (!execute(conn->get(), "INSERT INTO transcript_versions VALUES(?1,?1,1,NULL,'machine_raw','e',?2,'t')", *id,
                 "转写文字 " + *id) ||
        !refresh_asset_fts(conn->get(), *id) || !tx->commit()) {
      _exit(5);
    }
    if (write(fd, &i, sizeof i) != sizeof i) _exit(6);
  }
}

TEST(KillAndReopen, CommittedAssetsSurviveAndTheFileIsIntact) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "vantrel.sqlite3";
  std::set<std::string> committed;

  // Several rounds on the same file, each killed after a different number of
  // commits, so the kill lands at different points of a transaction.
  const int kill_after[] = {40, 97, 151};
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      write_until_killed(file, round, fds[1]);
    }
    close(fds[1]);
    int reported = 0;
    int index = 0;
    while (reported < kill_after[round] && read(fds[0], &index, sizeof index) == sizeof index) {
      committed.insert("r" + std::to_string(round) + "-" + std::to_string(index));
      ++reported;
    }
    ASSERT_EQ(reported, kill_after[round]) << "the writer stopped early";
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Commits reported between the last read and the kill.
    while (read(fds[0], &index, sizeof index) == sizeof index) {
      committed.insert("r" + std::to_string(round) + "-" + std::to_string(index));
    }
    close(fds[0]);

    auto conn = open_database(file);
    ASSERT_TRUE(conn) << conn.error().chain();
    sqlite3* c = conn->get();
    auto check = query_list(c, "PRAGMA integrity_check", [](const Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(check) << check.error().chain();
    EXPECT_EQ(*check, std::vector<std::string>{"ok"});
    auto fts_check = execute(c, "INSERT INTO assets_fts(assets_fts) VALUES('integrity-check')");
    EXPECT_TRUE(fts_check) << fts_check.error().chain();

    for (const std::string& id : committed) {
      auto found = query_one(
          c,
          "SELECT (SELECT count(*) FROM assets WHERE id=?1)*100+(SELECT count(*) FROM transcript_versions "
          "WHERE asset_id=?1)*10+(SELECT count(*) FROM assets_fts WHERE asset_id=?1)",
          [](const Statement& s) { return s.column_int64(0); }, id);
      ASSERT_TRUE(found) << found.error().chain();
      EXPECT_EQ(*found, 111) << id;
    }
    // Nothing half-written: every asset has its transcript and one full-text row.
    EXPECT_EQ(*query_one(c, "SELECT count(*) FROM assets a WHERE NOT EXISTS(SELECT 1 FROM transcript_versions v "
                            "WHERE v.asset_id=a.id)",
                         [](const Statement& s) { return s.column_int64(0); }),
              0);
    EXPECT_EQ(*query_one(c, "SELECT (SELECT count(*) FROM assets)-(SELECT count(*) FROM assets_fts)",
                         [](const Statement& s) { return s.column_int64(0); }),
              0);
    auto matches = query_one(c, "SELECT count(*) FROM assets_fts WHERE assets_fts MATCH '\"转写文字\"'",
                             [](const Statement& s) { return s.column_int64(0); });
    ASSERT_TRUE(matches);
    EXPECT_GE(*matches, static_cast<std::int64_t>(committed.size()));
  }
}

}  // namespace
}  // namespace vantrel::db
