// Asset detail and transcript versions, and the job records they complete,
// against a real library.
#include "library/detail.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/asset_store.h"
#include "db/cleanup.h"
#include "library/core_fixture.h"
#include "library/jobs.h"
#include "library/search.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;

// Saves transcript versions and job records for two assets and reads them back through the replies
// and the tables. The save and job helpers run each call in a transaction of its own, so a failed
// one must leave no rows. The two sides meet in the job key: upsert_job creates and moves a job,
// and save_version with that key completes it, after which neither call changes it. Both assets
// live in one database, which lets the tests offer one asset's job or version to the other.
class DetailTest : public ::testing::Test {
 protected:
  // The assets get the work ids "w-a1" and "w-a2", which the comment test relies on. EXPECT is
  // used because ASSERT can't be used in a constructor.
  DetailTest() {
    for (const char* id : {"a1", "a2"}) {
      auto r = db::save_asset(db_.conn(), asset_doc(id, "douyin", std::string("w-") + id));
      EXPECT_TRUE(r) << r.error().chain();
    }
  }

  // A complete request with one segment from 0 to 900 ms that repeats the full text. It has no
  // jobKey, parentVersionId or ocr; these are optional and added by the tests that need them.
  static json version_args(const std::string& asset, const std::string& text) {
    return json{{"assetId", asset},   {"kind", "machine_raw"}, {"engineName", "asr"}, {"fullText", text},
                {"segments", json::array({{{"seq", 0}, {"startMs", 0}, {"endMs", 900}, {"text", text}}})}};
  }

  // The reply is the asset's detail after the save, with the versions in ascending order, so
  // back() is the one just stored.
  Result<json> save(const json& args) {
    return db_.in_transaction([&](sqlite3* conn) { return library::save_version(conn, args); });
  }
  Result<json> job(const json& args) {
    return db_.in_transaction([&](sqlite3* conn) { return library::upsert_job(conn, args); });
  }
  // Counts the versions of all assets together, so one stored under the wrong asset would show as
  // well.
  std::int64_t versions() { return db_.count("SELECT COUNT(*) FROM transcript_versions"); }

  CoreDb db_;
};

TEST_F(DetailTest, VersionsNumberFromOneAndDefaultToTheNewestAsParent) {
  auto first = save(version_args("a1", "第一版"));
  ASSERT_TRUE(first) << first.error().chain();
  const json v1 = (*first)["versions"].back();
  EXPECT_EQ(v1["versionNo"], 1);
  EXPECT_TRUE(v1["parentVersionId"].is_null());
  // The request named no speaker; the reply still has the member, as null.
  EXPECT_EQ(v1["segments"], json::parse(R"([{"seq":0,"startMs":0,"endMs":900,"speaker":null,"text":"第一版"}])"));

  auto second = save(version_args("a1", "第二版"));
  ASSERT_TRUE(second);
  const json v2 = (*second)["versions"].back();
  EXPECT_EQ(v2["versionNo"], 2);
  EXPECT_EQ(v2["parentVersionId"], v1["id"]);

  json from_first = version_args("a1", "从第一版改");
  from_first["kind"] = "manual_edit";
  // An explicit parent replaces the default: the third version hangs under the first, not the
  // second, while its number still follows on as 3.
  from_first["parentVersionId"] = v1["id"];
  auto third = save(from_first);
  ASSERT_TRUE(third);
  ASSERT_EQ((*third)["versions"].size(), 3u);
  EXPECT_EQ((*third)["versions"].back()["versionNo"], 3);
  EXPECT_EQ((*third)["versions"].back()["parentVersionId"], v1["id"]);
  EXPECT_EQ((*third)["versions"].back()["fullText"], "从第一版改");

  // Storing a version completes the asset and makes its text searchable.
  EXPECT_EQ(db_.text("SELECT status FROM assets WHERE id='a1'"), "completed");
  // The searched text occurs only in the third version, so the hit shows that the newest text
  // reached the index.
  auto hits = library::search_assets(db_.conn(), "从第一版");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(DetailTest, FaultsStoreNothing) {
  auto other = save(version_args("a2", "别的素材"));
  ASSERT_TRUE(other);
  // A real version, but one of a2. Named as the parent of a version of a1 it must be treated as
  // not found.
  const std::string other_version = (*other)["versions"][0]["id"];
  ASSERT_TRUE(job({{"key", "k-a2"}, {"assetId", "a2"}, {"type", "asr_cloud"}, {"status", "running"}}));
  // Stays running through all the cases below. Some pair this key with a later fault, and the
  // failed save must not complete the job.
  ASSERT_TRUE(job({{"key", "k-a1"}, {"assetId", "a1"}, {"type", "asr_cloud"}, {"status", "running"}}));

  // Returns a changed copy and leaves the base alone, so calls can be nested. A discarded value
  // stands for "erase the member", which keeps null free to be sent as a real value, as the
  // fullText case does.
  auto with = [](json args, const std::string& key, json value) {
    if (value.is_discarded()) {
      args.erase(key);
    } else {
      args[key] = std::move(value);
    }
    return args;
  };
  const json base = version_args("a1", "文本");
  json fraction = base;
  fraction["segments"][0]["startMs"] = 1500.5;
  json text_seq = base;
  text_seq["segments"][0]["seq"] = "0";
  // The segment now starts at 1000 and still ends at 900.
  json end_before_start = base;
  end_before_start["segments"][0]["startMs"] = 1000;
  // The same segment twice gives one version two segments with seq 0.
  json repeated_seq = base;
  repeated_seq["segments"].push_back(base["segments"][0]);
  json segment_without_text = base;
  segment_without_text["segments"][0].erase("text");
  const json gone = json::value_t::discarded;
  struct Case {
    json args;
    std::string error;  // empty: a constraint error of the database
  };
  // Cases with a text fail on a missing argument or row; those with an empty text get as far as
  // the database, whose constraints refuse them. A key or parent that belongs to a2 gives the same
  // error as one that doesn't exist.
  const std::vector<Case> cases = {
      {with(base, "assetId", gone), "Missing assetId"},
      {with(base, "jobKey", "k-a2"), db::NO_ROW_ERROR},
      {with(base, "jobKey", "no-such-key"), db::NO_ROW_ERROR},
      {with(base, "parentVersionId", other_version), db::NO_ROW_ERROR},
      {with(with(base, "jobKey", "k-a1"), "kind", gone), "Missing kind"},
      {with(base, "engineName", 3), "Missing engineName"},
      {with(base, "fullText", nullptr), "Missing fullText"},
      {with(with(base, "jobKey", "k-a1"), "segments", gone), "segments"},
      {with(base, "segments", json::object()), "segments"},
      {segment_without_text, "Missing text"},
      {with(base, "ocr", json::array({{{"frameIndex", 1}}})), "Missing text"},
      {with(base, "kind", "summary"), ""},
      {with(base, "assetId", "no-such-asset"), ""},
      {fraction, ""},
      {text_seq, ""},
      {end_before_start, ""},
      {repeated_seq, ""},
      {with(base, "ocr", json::array({{{"frameIndex", 0.5}, {"text", "t"}}})), ""},
  };
  for (const Case& c : cases) {
    auto r = save(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
    } else {
      // Only the word "constraint" is checked, because SQLite's message differs with the kind of
      // constraint and the table.
      EXPECT_NE(r.error().message().find("constraint"), std::string::npos) << r.error().message();
    }
    // The one version, and the one segment counted next, belong to a2 and come from the set-up.
    EXPECT_EQ(versions(), 1) << c.args.dump();
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM asset_segments"), 1);
    EXPECT_EQ(db_.count("SELECT COUNT(*) FROM asset_ocr_blocks"), 0);
    EXPECT_EQ(db_.text("SELECT status FROM jobs WHERE idempotency_key='k-a1'"), "running");
    // Storing a version sets the asset to completed, so "queued" shows that this step was undone
    // or never reached.
    EXPECT_EQ(db_.text("SELECT status FROM assets WHERE id='a1'"), "queued");
  }
}

TEST_F(DetailTest, JobKeyCompletesOnceAndARepeatAnswersTheSameDetail) {
  // The job starts as failed: a late result may still complete it, so a failure isn't final.
  ASSERT_TRUE(job({{"key", "k1"}, {"assetId", "a1"}, {"type", "asr_cloud"}, {"status", "failed"}}));
  json args = version_args("a1", "转写结果");
  args["jobKey"] = "k1";
  auto first = save(args);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(db_.text("SELECT status FROM jobs WHERE idempotency_key='k1'"), "completed");

  // Different text under a used key shows that the repeat isn't compared or stored; the call
  // answers with the detail as it was. A caller that lost the first reply can therefore send again
  // without adding a version.
  args["fullText"] = "whatever else";
  auto again = save(args);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(versions(), 1);
}

TEST_F(DetailTest, EmptySegmentsAndOcrBlocksPerFrame) {
  json args = version_args("a1", "无分段");
  // An empty list is a valid answer from the engine, unlike a missing segments member, which is an
  // error.
  args["segments"] = json::array();
  // Frame 2 comes twice in one request: the later block wins and the earlier one is replaced.
  // Frame 1 leaves out its time and picture, which come back as null and an empty path.
  args["ocr"] = json::array({
      {{"frameIndex", 2}, {"timestampMs", 2000}, {"imagePath", "/cache/old.jpg"}, {"text", "旧"}},
      {{"frameIndex", 1}, {"text", "无时间"}},
      {{"frameIndex", 2}, {"timestampMs", 2100}, {"imagePath", "/cache/new.jpg"}, {"text", "新"}},
  });
  auto r = save(args);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["versions"][0]["segments"], json::array());
  // Sent as 2, 1, 2 and returned as 1, 2: the blocks are ordered by frame index, not by arrival.
  EXPECT_EQ((*r)["ocr"], json::parse(R"([
    {"frameIndex":1,"timestampMs":null,"imagePath":"","text":"无时间"},
    {"frameIndex":2,"timestampMs":2100,"imagePath":"/cache/new.jpg","text":"新"}])"));
  // The replaced frame's picture is queued for clean-up, not lost.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM pending_file_cleanup WHERE path='/cache/old.jpg'"), 1);
  // The picture of the block that stays is still in use, so it must not be in the queue.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM pending_file_cleanup WHERE path='/cache/new.jpg'"), 0);
}

TEST_F(DetailTest, CommentsOfTheWorkMostLikedFirstAndAnalysesNewestFirst) {
  // a3 is the same platform work as a1 in another collection.
  json same_work = asset_doc("a3", "douyin", "w-a1");
  // The other collection makes this an asset of its own and not an update of a1.
  same_work["collectionId"] = "elsewhere";
  ASSERT_TRUE(db::save_asset(db_.conn(), same_work));
  // One transaction around the loop spares SQLite a commit for each of the 250 rows.
  db_.exec("BEGIN");
  for (int i = 0; i < 250; ++i) {
    // Every fifth comment gets 100 likes, which makes 50 of them, c0 to c245; the others get i %
    // 7, so 0 to 6. The many ties are wanted, to test the order among equals.
    db_.exec("INSERT INTO asset_comments(id,platform,work_id,author_name,content,likes) VALUES(?,?,?,?,?,?)",
             "c" + std::to_string(i), "douyin", "w-a1", "u", "text", static_cast<std::int64_t>(i % 5 == 0 ? 100 : i % 7));
  }
  // Belongs to the work of a2 and so must not turn up in a1's detail.
  db_.exec("INSERT INTO asset_comments(id,platform,work_id,content) VALUES('other','douyin','w-a2','x')");
  db_.exec("COMMIT");
  db_.exec("INSERT INTO asset_analyses VALUES('n1','a1','breakdown','old','t1')");
  db_.exec("INSERT INTO asset_analyses VALUES('n2','a1','chapters','new','t2')");

  auto detail = library::asset_detail(db_.conn(), "a1");
  ASSERT_TRUE(detail) << detail.error().chain();
  const json& comments = (*detail)["comments"];
  // The work has 250 comments; the detail stops at the 200 most liked.
  ASSERT_EQ(comments.size(), 200u);
  EXPECT_EQ(comments[0]["id"], "c0");
  // Ties keep the order of storing. Sorted by id as text, c10 would come before c5.
  EXPECT_EQ(comments[1]["id"], "c5");
  EXPECT_EQ(comments[49]["id"], "c245");
  // Positions 0 to 49 hold the comments with 100 likes, so the next group, with 6, begins at 50.
  // Its first member is c6, as 6 % 7 is 6 and 6 isn't a multiple of 5.
  EXPECT_EQ(comments[50]["likes"], 6);
  EXPECT_EQ(comments[50]["id"], "c6");  // the first stored of the comments with 6 likes
  for (std::size_t i = 1; i < comments.size(); ++i) EXPECT_GE(comments[i - 1]["likes"], comments[i]["likes"]);
  EXPECT_EQ((*detail)["analyses"], json::parse(R"([{"id":"n2","kind":"chapters","content":"new"},
                                                   {"id":"n1","kind":"breakdown","content":"old"}])"));

  auto shared = library::asset_detail(db_.conn(), "a3");
  ASSERT_TRUE(shared);
  // Comments hang on the platform and work id, not on the asset, so both assets of the work show
  // the same list.
  EXPECT_EQ((*shared)["comments"], comments);

  // An unknown asset isn't an error: the reply has its usual four members, all empty. A missing
  // assetId is refused.
  auto none = library::detail_op(db_.conn(), json{{"assetId", "no-such-asset"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, json::parse(R"({"versions":[],"ocr":[],"comments":[],"analyses":[]})"));
  auto missing = library::detail_op(db_.conn(), json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing assetId");
}

// A new checkpoint replaces the old one: the frame files only the old one
// named go to the clean-up queue and are deleted by the next purge; frames
// the new one still names stay. A damaged stored checkpoint is replaced too.
TEST_F(DetailTest, AReplacedCheckpointQueuesTheFramesItAloneNamed) {
  // Creates a real file in the media folder, so that the purge can be checked on disk and not just
  // in the queue table.
  const auto frame = [&](const char* uuid) {
    const auto p = db_.cache() / (std::string(uuid) + ".jpg");
    write_file(p, "jpeg");
    return p.string();
  };
  const std::string f1 = frame("11111111-1111-4111-8111-111111111111");
  const std::string f2 = frame("22222222-2222-4222-8222-222222222222");
  const std::string f3 = frame("33333333-3333-4333-8333-333333333333");
  const json args = {{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", "running"}};
  json first = args;
  first["checkpoint"] = {{"frames", {f1, f2}}, {"step", 1}};
  ASSERT_TRUE(job(first));
  json second = args;
  // f2 is in both checkpoints, f3 only in the new one; that leaves f1 as the one frame nobody
  // names any more.
  second["checkpoint"] = {{"frames", {f2, f3}}, {"step", 2}};
  ASSERT_TRUE(job(second));
  EXPECT_EQ(db_.text("SELECT group_concat(path) FROM pending_file_cleanup"), f1);

  // Queueing alone deletes nothing. The purge removes the file and takes its entry out of the
  // queue, which is why f1 is absent from the list checked further down.
  ASSERT_TRUE(db::purge_pending_files(db_.conn()));
  EXPECT_FALSE(std::filesystem::exists(f1));
  EXPECT_TRUE(std::filesystem::exists(f2));
  EXPECT_TRUE(std::filesystem::exists(f3));

  // A checkpoint without frames, or a stored one that is not JSON, queues nothing.
  json third = args;
  third["checkpoint"] = {{"step", 3}};
  ASSERT_TRUE(job(third));
  // The step 3 checkpoint names no frames, so both frames of the one it replaced are queued. The
  // inner ORDER BY puts the paths in a fixed order before they are joined.
  EXPECT_EQ(db_.text("SELECT group_concat(path) FROM (SELECT path FROM pending_file_cleanup ORDER BY path)"),
            f2 + "," + f3);
  // Empties the queue, so the count at the end covers the damaged checkpoint alone.
  db_.exec("DELETE FROM pending_file_cleanup");
  // Cuts the stored JSON off in the middle of its frame list. The names in it can't be read any
  // more, so nothing can be queued for it.
  db_.exec("UPDATE checkpoints SET data='{\"frames\":[' WHERE job_id=(SELECT id FROM jobs WHERE idempotency_key='k')");
  auto over_damaged = job(second);
  ASSERT_TRUE(over_damaged) << over_damaged.error().chain();
  EXPECT_EQ((*over_damaged)["checkpoint"], second["checkpoint"]);
  EXPECT_EQ(db_.count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

// The job state table: creation, status moves, the completed end state and
// keys that belong to another asset or type.
TEST_F(DetailTest, JobStates) {
  auto created = job({{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", "running"},
                      {"checkpoint", {{"frames", {"f1"}}}}});
  ASSERT_TRUE(created) << created.error().chain();
  EXPECT_EQ((*created)["status"], "running");
  EXPECT_EQ((*created)["checkpoint"], (json{{"frames", {"f1"}}}));
  EXPECT_EQ((*created)["assetId"], "a1");
  EXPECT_EQ((*created)["type"], "ocr_cloud");
  EXPECT_EQ((*created)["key"], "k");
  // Remembered here and compared after the status moves: updating a job must not renew its
  // creation time.
  const auto created_at = db_.text("SELECT created_at FROM jobs WHERE idempotency_key='k'");

  // Every move in this list is allowed, even from cancelled back to queued; of the states shown
  // here, only completed is final.
  for (const char* status : {"failed", "running", "cancelled", "queued", "running"}) {
    auto moved = job({{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", status}});
    ASSERT_TRUE(moved) << status;
    EXPECT_EQ((*moved)["status"], status);
    // The same id shows that the row is updated in place and not replaced by a new job.
    EXPECT_EQ((*moved)["id"], (*created)["id"]);
    EXPECT_EQ((*moved)["checkpoint"], (json{{"frames", {"f1"}}})) << "kept without a new checkpoint";
  }
  EXPECT_EQ(db_.text("SELECT created_at FROM jobs WHERE idempotency_key='k'"), created_at);
  // A checkpoint may be any JSON value, and a new one replaces the old whole: the array takes the
  // place of the object without any merging.
  auto replaced = job({{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", "running"},
                       {"checkpoint", json::array({1, 2})}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["checkpoint"], json::array({1, 2}));
  // A null checkpoint counts as none sent, so it can't be used to clear the stored one.
  auto null_checkpoint = job({{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", "running"},
                              {"checkpoint", nullptr}});
  ASSERT_TRUE(null_checkpoint);
  EXPECT_EQ((*null_checkpoint)["checkpoint"], json::array({1, 2}));

  // Completed by its version: the job is frozen.
  json v = version_args("a1", "识别文本");
  v["jobKey"] = "k";
  ASSERT_TRUE(save(v));
  auto frozen = job({{"key", "k"}, {"assetId", "a1"}, {"type", "ocr_cloud"}, {"status", "running"},
                     {"checkpoint", {{"x", 1}}}});
  // A late update of a completed job isn't an error: the caller gets the job as it stands and
  // learns from its status that the work is done.
  ASSERT_TRUE(frozen);
  EXPECT_EQ((*frozen)["status"], "completed");
  EXPECT_EQ((*frozen)["checkpoint"], json::array({1, 2}));

  // The key belongs to a1's ocr_cloud job.
  for (const json& args : {json{{"key", "k"}, {"assetId", "a2"}, {"type", "ocr_cloud"}, {"status", "running"}},
                           json{{"key", "k"}, {"assetId", "a1"}, {"type", "asr_cloud"}, {"status", "running"}}}) {
    // A key is bound to its asset and type when the job is created. With either one different the
    // call fails, even though the job is already completed.
    auto r = job(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), db::NO_ROW_ERROR);
  }
  EXPECT_EQ(db_.text("SELECT status FROM jobs WHERE idempotency_key='k'"), "completed");

  auto bare = job({{"key", "k2"}, {"assetId", "a2"}, {"type", "ai_polish"}, {"status", "running"}});
  ASSERT_TRUE(bare);
  // With no checkpoint ever stored, the reply holds an empty object, not null.
  EXPECT_EQ((*bare)["checkpoint"], json::object());

  struct Fault {
    json args;
    std::string error;  // empty: a constraint error
  };
  // The four missing members are caught by name. The last three are refused by the database: an
  // unknown status on the existing k2, an unknown type, and an asset that doesn't exist.
  const std::vector<Fault> faults = {
      {{{"assetId", "a1"}, {"type", "asr_cloud"}, {"status", "running"}}, "Missing key"},
      {{{"key", "k3"}, {"type", "asr_cloud"}, {"status", "running"}}, "Missing assetId"},
      {{{"key", "k3"}, {"assetId", "a1"}, {"status", "running"}}, "Missing type"},
      {{{"key", "k3"}, {"assetId", "a1"}, {"type", "asr_cloud"}}, "Missing status"},
      {{{"key", "k2"}, {"assetId", "a2"}, {"type", "ai_polish"}, {"status", "done"}}, ""},
      {{{"key", "k3"}, {"assetId", "a1"}, {"type", "transcode"}, {"status", "running"}}, ""},
      {{{"key", "k3"}, {"assetId", "nobody"}, {"type", "asr_cloud"}, {"status", "running"}}, ""},
  };
  for (const Fault& f : faults) {
    auto r = job(f.args);
    ASSERT_FALSE(r) << f.args.dump();
    if (f.error.empty()) {
      EXPECT_NE(r.error().message().find("constraint"), std::string::npos) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), f.error);
    }
  }
  EXPECT_EQ(db_.text("SELECT status FROM jobs WHERE idempotency_key='k2'"), "running");
  // Only k and k2 exist; none of the failed calls left a k3 behind.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM jobs"), 2);
}

// A reported failure is counted while the same error comes in a row; another
// error starts the count again, a run without error leaves it, and a job left
// untouched (completed) records nothing.
TEST_F(DetailTest, JobFailuresCountInARow) {
  const json base = {{"key", "k"}, {"assetId", "a1"}, {"type", "asr_cloud"}};
  // Sends the error member only when there is one, so a step without an error leaves it out and
  // doesn't send null.
  auto call = [&](const char* status, std::optional<std::string> error) {
    json args = base;
    args["status"] = status;
    if (error) args["error"] = *error;
    return job(args);
  };
  struct Step {
    const char* status;
    std::optional<std::string> error;
    int attempts;
    json last_error;
  };
  // The steps build on one another. The first error counts 1, the run without error keeps 1, and
  // the same error again makes 2. A different error starts over at 1 and then rises to 2 and 3.
  // Only the error text matters: the move from queued to failed goes on counting, and failed
  // without an error adds nothing.
  const std::vector<Step> steps = {
      {"running", std::nullopt, 0, nullptr},  {"queued", "服务繁忙", 1, "服务繁忙"},
      {"running", std::nullopt, 1, "服务繁忙"}, {"queued", "服务繁忙", 2, "服务繁忙"},
      {"queued", "音频直传失败 403", 1, "音频直传失败 403"}, {"queued", "音频直传失败 403", 2, "音频直传失败 403"},
      {"failed", "音频直传失败 403", 3, "音频直传失败 403"}, {"failed", std::nullopt, 3, "音频直传失败 403"},
  };
  for (const Step& step : steps) {
    auto reply = call(step.status, step.error);
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_EQ((*reply)["status"], step.status);
    EXPECT_EQ((*reply)["attempts"], step.attempts) << step.status << " " << step.error.value_or("-");
    EXPECT_EQ((*reply)["lastError"], step.last_error);
  }
  // The snapshot's document of the job is unchanged in shape.
  EXPECT_EQ(db_.text("SELECT json_type(doc,'$.attempts') IS NULL FROM job_docs"), "1");

  json v = version_args("a1", "文本");
  v["jobKey"] = "k";
  ASSERT_TRUE(save(v));
  // The call succeeds, but the job is completed by now, so "late" is not recorded.
  auto completed = call("queued", "late");
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["status"], "completed");
  // Completing the job doesn't clear its last error; the text from the final failed step is still
  // there.
  EXPECT_EQ((*completed)["lastError"], "音频直传失败 403");
}

}  // namespace
}  // namespace vantrel::testing
