// A poll after a change: a reader that holds an earlier snapshot and merges
// what changed into it ends with exactly the document a whole build gives, and
// every case the window cannot tell gets the whole document.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "db/asset_store.h"
#include "fakes/scripted_app_host.h"
#include "library/core_fixture.h"
#include "library/snapshot.h"
#include "trust/signing.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The reader's merge, as the page does it: drop the removed and the sent
// works from the held list, put the sent ones at their indices.
json merge_changes(const json& held, const json& reply) {
  const json& delta = reply.at("delta");
  std::set<std::string> drop;
  for (const json& id : delta.at("removed")) drop.insert(id.get<std::string>());
  for (const json& asset : reply.at("assets")) drop.insert(asset.at("id").get<std::string>());
  std::vector<json> kept;
  json from = json::array();
  for (const json& asset : held.at("assets")) {
    if (!drop.contains(asset.at("id").get<std::string>())) {
      kept.push_back(asset);
    } else {
      from.push_back(&asset - &held.at("assets")[0]);
    }
  }
  // Where the held list has them, when the reply says so.
  if (delta.contains("from")) {
    EXPECT_EQ(delta.at("from"), from);
  }
  json assets = json::array();
  std::size_t next = 0;
  const json& sent = reply.at("assets");
  EXPECT_EQ(sent.size(), delta.at("at").size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::size_t at = delta.at("at")[i].get<std::size_t>();
    while (assets.size() < at && next < kept.size()) assets.push_back(kept[next++]);
    EXPECT_EQ(assets.size(), at);
    assets.push_back(sent[i]);
  }
  while (next < kept.size()) assets.push_back(kept[next++]);
  EXPECT_EQ(assets.size(), delta.at("count").get<std::size_t>());
  json merged = reply;
  merged.erase("delta");
  merged["assets"] = std::move(assets);
  return merged;
}

class SnapshotChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five works over three dates, two of them on the same date (placed by
    // id), two assets of one work in two collections (they share its media).
    const std::vector<std::tuple<std::string, std::string, std::string>> works = {
        {"a1", "w1", "2024-01-01T00:00:00Z"}, {"a2", "w2", "2024-01-02T00:00:00Z"},
        {"a3", "w3", "2024-01-02T00:00:00Z"}, {"a4", "w4", "2024-01-03T00:00:00Z"},
        {"a5", "w5", "2024-01-04T00:00:00Z"}};
    for (const auto& [id, work, date] : works) {
      ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc(id, "douyin", work, "标题" + id)));
      db_.exec("UPDATE assets SET updated_at=? WHERE id=?", date, id);
    }
    json twin = asset_doc("a6", "douyin", "w1", "同作品");
    twin["collectionId"] = "c-other";
    twin["collectionName"] = "另一个";
    ASSERT_TRUE(db::save_asset(db_.conn(), twin));
    db_.exec("UPDATE assets SET updated_at='2023-12-31T00:00:00Z' WHERE id='a6'");
    db_.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
             "VALUES('j1','a2','asr_cloud','k1','queued','t','t')");
  }

  library::SnapshotInputs inputs(library::AdmittedFiles& memory) {
    return library::SnapshotInputs{47321, false, &memory, signer_.key()};
  }
  // A poll of the window, inside a transaction as the dispatcher runs it.
  library::SnapshotReply poll(std::string_view held, std::string_view since) {
    db_.exec("BEGIN DEFERRED");
    auto reply = library::snapshot_reply(db_.conn(), host_, inputs(admitted_), held, since);
    db_.exec("COMMIT");
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().chain());
    return reply ? std::move(*reply) : library::SnapshotReply{};
  }
  // What a new window gets: the whole document, built from nothing kept.
  library::SnapshotReply whole() {
    ScriptedAppHost other_host;
    library::AdmittedFiles other;
    auto reply = library::snapshot_reply(db_.conn(), other_host, inputs(other), "", "");
    EXPECT_TRUE(reply && reply->text && !reply->delta);
    return reply ? std::move(*reply) : library::SnapshotReply{};
  }
  fs::path managed_file(const std::string& ext) {
    const fs::path p = db_.cache() / (base::new_uuid_text() + "." + ext);
    write_file(p, "media");
    return p;
  }

  CoreDb db_;
  ScriptedAppHost host_;
  library::AdmittedFiles admitted_;
  TestSigner signer_;
};

std::vector<std::string> ids_of(const json& snapshot) {
  std::vector<std::string> ids;
  for (const json& a : snapshot.at("assets")) ids.push_back(a.at("id").get<std::string>());
  return ids;
}

// Each change, one after another, is told as changes that merge into the
// document and tag of a whole build; works that did not change are not sent.
TEST_F(SnapshotChangesTest, MergedChangesEqualTheWholeDocument) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::set<std::string> sent;  // the works the reply carries
    bool same_text = false;      // the document is the one held: nothing is sent
  };
  const fs::path clip = managed_file("mp4");
  const std::vector<Case> cases = {
      {"title edited", [&] { db_.exec("UPDATE assets SET title='新标题' WHERE id='a3'"); }, {"a3"}},
      {"moved to the front", [&] { db_.exec("UPDATE assets SET updated_at='2025-01-01T00:00:00Z' WHERE id='a1'"); },
       {"a1"}},
      {"moved to the back", [&] { db_.exec("UPDATE assets SET updated_at='2000-01-01T00:00:00Z' WHERE id='a4'"); },
       {"a4"}},
      {"same date as another, placed by id",
       [&] { db_.exec("UPDATE assets SET updated_at='2024-01-02T00:00:00Z' WHERE id='a5'"); }, {"a5"}},
      {"added",
       [&] {
         ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("a7", "xiaohongshu", "x7", "新来的")));
         db_.exec("UPDATE assets SET updated_at='2024-01-02T00:00:00Z' WHERE id='a7'");
       },
       {"a7"}},
      {"removed", [&] { db_.exec("DELETE FROM assets WHERE id='a2'"); }, {}},
      {"media of a work shows in both its assets",
       [&] { db_.exec("INSERT INTO media VALUES('douyin','w1',0,?)", clip.string()); }, {"a1", "a6"}},
      {"a comment counted", [&] {
         db_.exec("INSERT INTO asset_comments(id,platform,work_id,content) VALUES('cm1','douyin','w3','好')");
       }, {"a3"}},
      {"original detached", [&] { db_.exec("INSERT INTO settings VALUES('detached:a6','1')"); }, {"a6"}},
      {"only other members changed",
       [&] {
         db_.exec("UPDATE jobs SET status='running' WHERE id='j1'");
         db_.exec("INSERT INTO settings VALUES('autoDelete','true')");
         db_.exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c9','九','t','t')");
       },
       {}},
      {"several at once: removed, added, edited",
       [&] {
         db_.exec("DELETE FROM assets WHERE id='a5'");
         ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("a8", "douyin", "w8", "八")));
         db_.exec("UPDATE assets SET updated_at='2024-01-01T00:00:00Z' WHERE id='a8'");
         db_.exec("UPDATE assets SET status='done' WHERE id='a3'");
       },
       {"a8", "a3"}},
      {"a collection deleted with its works", [&] { db_.exec("DELETE FROM collections WHERE id='c-other'"); }, {}},
      {"changed and changed back",
       [&] {
         db_.exec("UPDATE assets SET title='临时' WHERE id='a1'");
         db_.exec("UPDATE assets SET title='标题a1' WHERE id='a1'");
       },
       {}, true},
  };

  const library::SnapshotReply first = poll("", "");
  ASSERT_TRUE(first.text && !first.delta);
  EXPECT_EQ(first.tag, whole().tag) << "equal texts have equal tags";
  json held = json::parse(*first.text);
  std::string tag = first.tag;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const library::SnapshotReply reply = poll(tag, tag);
    const library::SnapshotReply expected = whole();
    if (c.same_text) {
      EXPECT_EQ(reply.text, nullptr);
      EXPECT_EQ(reply.tag, tag);
      EXPECT_EQ(expected.tag, tag);
      EXPECT_EQ(held, json::parse(*expected.text));
      continue;
    }
    ASSERT_TRUE(reply.text);
    ASSERT_TRUE(reply.delta);
    const json changes = json::parse(*reply.text);
    std::set<std::string> sent;
    for (const std::string& id : ids_of(changes)) sent.insert(id);
    EXPECT_EQ(sent, c.sent);
    const json merged = merge_changes(held, changes);
    EXPECT_EQ(merged, json::parse(*expected.text));
    EXPECT_EQ(ids_of(merged), ids_of(json::parse(*expected.text))) << "same order";
    EXPECT_EQ(reply.tag, expected.tag);
    held = merged;
    tag = reply.tag;
  }
  // A reader that holds the latest reply is told so.
  const library::SnapshotReply same = poll(tag, tag);
  EXPECT_EQ(same.text, nullptr);
  EXPECT_EQ(same.tag, tag);
}

// Two polls that overlap both hold the same earlier reply: the second is told
// the changes since that reply too, not only since the first poll's.
TEST_F(SnapshotChangesTest, AnEarlierReplyOfTheWindowGetsChangesSinceIt) {
  const library::SnapshotReply r0 = poll("", "");
  const json held = json::parse(*r0.text);
  db_.exec("UPDATE assets SET title='一' WHERE id='a1'");
  const library::SnapshotReply r1 = poll(r0.tag, r0.tag);
  ASSERT_TRUE(r1.delta);
  db_.exec("UPDATE assets SET title='二' WHERE id='a2'");
  const library::SnapshotReply r2 = poll(r0.tag, r0.tag);
  ASSERT_TRUE(r2.delta);
  const json changes = json::parse(*r2.text);
  EXPECT_EQ(ids_of(changes).size(), 2u);
  EXPECT_FALSE(changes["delta"].contains("from")) << "the window's list is not the one held";
  EXPECT_TRUE(json::parse(*r1.text)["delta"].contains("from"));
  EXPECT_EQ(merge_changes(held, changes), json::parse(*whole().text));
  // And with nothing changed since, the same reply once more.
  const library::SnapshotReply r3 = poll(r1.tag, r1.tag);
  ASSERT_TRUE(r3.delta);
  EXPECT_EQ(r3.tag, r2.tag);
  EXPECT_EQ(merge_changes(merge_changes(held, json::parse(*r1.text)), json::parse(*r3.text)),
            json::parse(*whole().text));
}

// Whatever the window cannot tell gets the whole document.
TEST_F(SnapshotChangesTest, WholeDocumentWhenTheChangesCannotBeTold) {
  const library::SnapshotReply r0 = poll("", "");
  const auto is_whole = [&](const library::SnapshotReply& reply) {
    if (!reply.text || reply.delta) return false;
    const library::SnapshotReply expected = whole();
    return *reply.text == *expected.text && reply.tag == expected.tag;
  };
  std::string tag = r0.tag;
  const auto change = [&](const std::string& title) { db_.exec("UPDATE assets SET title=? WHERE id='a1'", title); };

  // A caller that names no reply it can merge into (the capture applier, an
  // op), also when it holds the last reply's tag.
  change("甲");
  const library::SnapshotReply plain = poll(tag, "");
  EXPECT_TRUE(is_whole(plain));
  tag = plain.tag;

  // A tag this window never sent, one of another window's text that this
  // window never sent, one from a reply pushed out of what the window keeps.
  change("乙");
  EXPECT_TRUE(is_whole(poll(tag, "12-0000000000000000")));
  {
    change("丙");
    ScriptedAppHost other_host;
    library::AdmittedFiles other;
    auto theirs = library::snapshot_reply(db_.conn(), other_host, inputs(other), "", "");
    ASSERT_TRUE(theirs);
    change("丙2");
    EXPECT_TRUE(is_whole(poll("", theirs->tag)));
  }
  const std::string old_tag = poll("", "").tag;
  for (int i = 0; i < 10; ++i) {
    change("丁" + std::to_string(i));
    poll("", "");
  }
  change("戊");
  EXPECT_TRUE(is_whole(poll(old_tag, old_tag)));

  // Notes of what changed that are gone (pruned).
  tag = poll("", "").tag;
  change("己");
  db_.exec("DELETE FROM asset_changes");
  EXPECT_TRUE(is_whole(poll(tag, tag)));

  // More works changed than are worth telling one by one.
  tag = poll("", "").tag;
  db_.exec("BEGIN");
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("n" + std::to_string(i), "douyin", "n" + std::to_string(i))));
  }
  db_.exec("COMMIT");
  EXPECT_TRUE(is_whole(poll(tag, tag)));

  // After a whole reply, changes are told again from it.
  tag = poll("", "").tag;
  change("庚");
  EXPECT_TRUE(poll(tag, tag).delta);
}

// Files: a changed work's new files are admitted by the changes; works not
// sent stay admitted; a removed work's file that failed the check is not
// admitted once it appears.
TEST_F(SnapshotChangesTest, ChangesAdmitTheFilesOfChangedWorksOnly) {
  const fs::path kept = managed_file("mp4");
  const fs::path later = db_.cache() / (base::new_uuid_text() + ".mp4");
  const fs::path gone_later = db_.cache() / (base::new_uuid_text() + ".mp4");
  db_.exec("INSERT INTO media VALUES('douyin','w2',0,?)", kept.string());
  db_.exec("INSERT INTO media VALUES('douyin','w4',0,?)", gone_later.string());
  db_.exec("INSERT INTO settings VALUES('detached:a4','1')");  // keeps w4's media rows when a4 goes
  db_.exec("UPDATE assets SET media_local_path=? WHERE id='a4'", gone_later.string());
  std::string tag = poll("", "").tag;
  EXPECT_EQ(host_.admitted(), std::vector<fs::path>{kept});

  db_.exec("UPDATE assets SET media_local_path=? WHERE id='a3'", later.string());
  tag = poll(tag, tag).tag;
  EXPECT_EQ(host_.admitted().size(), 1u);
  write_file(later, "media");
  db_.exec("DELETE FROM assets WHERE id='a4'");
  write_file(gone_later, "media");
  const library::SnapshotReply reply = poll(tag, tag);
  ASSERT_TRUE(reply.delta);
  EXPECT_EQ(json::parse(*reply.text)["delta"]["removed"], json::array({"a4"}));
  std::vector<fs::path> admitted = host_.admitted();
  std::sort(admitted.begin(), admitted.end());
  std::vector<fs::path> expected = {kept, later};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(admitted, expected);
  // The next unchanged poll checks nothing of the removed work again.
  poll(reply.tag, reply.tag);
  EXPECT_EQ(host_.admitted().size(), 2u);
}

TEST(SnapshotTag, Form) {
  for (const char* good : {"12-0123456789abcdef", "0-0000000000000000", "1234567890123456789-ffffffffffffffff"}) {
    EXPECT_TRUE(library::is_snapshot_tag(good)) << good;
  }
  for (const char* bad : {"", "-0123456789abcdef", "12-0123456789ABCDEF", "12-0123456789abcde", "12-0123456789abcdef0",
                          "1a-0123456789abcdef", "12_0123456789abcdef", "12345678901234567890-0123456789abcdef"}) {
    EXPECT_FALSE(library::is_snapshot_tag(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantrel::testing
