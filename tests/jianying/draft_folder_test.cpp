// JianYing draft folders on a real library and file system: the folder-name
// rule, the document checks, numbering of taken names, the exact files, the
// text-only fall-back, rollback after a failure, and that the copy of the
// original runs without the database lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "jianying/draft_folder.h"
#include "support/app_state_db.h"

namespace vantrel::jianying {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads raw bytes, so the comparisons below are byte for byte. A file that cannot be opened yields
// an empty string instead of an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DraftFolderName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The refused device names show how far the match reaches: case is ignored, and what follows the
  // first dot does not help, so "con.draft" and "Con .old" both fail. The whole base must match,
  // though: "COM1" is refused while "COM10" and "CONSOLE" pass, and a leading space is enough to
  // let " CON" through.
  const Case cases[] = {
      {"我的草稿", true},
      {"COM0", true},
      {"COM10", true},
      {"CONSOLE", true},
      {" CON", true},
      {"草稿\u3000", true},  // ideographic space at the end passes
      {"con.draft", false},
      {"Con .old", false},
      {"COM1", false},
      {"lpt\u00b3", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"con\u0131n$", false},  // dotless i upper-cases to I: CONIN$
      {"nul", false},
      {"a..b", false},
      {".hidden", false},
      {"name.", false},
      {"name ", false},
      {"\u3000\u3000", false},
      {"", false},
      {"a/b", false},
      {"a:b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\u0085b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_draft_folder_name(c.name), c.ok) << c.name;
}

TEST(DraftJson, LimitsAndShapes) {
  // Folds success and failure into one string, so each case is a single comparison that prints the
  // actual message when it fails.
  auto check = [](const std::string& text) {
    auto r = check_draft_json(json{{"contentJson", text}}, "contentJson");
    return r ? std::string("ok") : r.error().message();
  };
  // The wrapper around the filler is 8 bytes, six for {"a":" and two for "}, so the text is
  // exactly as long as the limit.
  std::string exact = "{\"a\":\"" + std::string(DRAFT_JSON_LIMIT - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), DRAFT_JSON_LIMIT);
  EXPECT_EQ(check(exact), "ok");
  // A trailing space is still valid JSON, so the byte count is the only ground for refusing this
  // text.
  EXPECT_EQ(check(exact + " "), "草稿文件超过 10 MiB");
  EXPECT_EQ(check("[]"), "草稿须为 JSON 对象");
  // The object counts as one level: 126 arrays inside it make 127 and pass, while the 127 arrays
  // of the next case make 128 and are refused.
  std::string deep = "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";  // 127 levels
  EXPECT_EQ(check(deep), "ok");
  EXPECT_NE(check("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"), "ok");
  EXPECT_NE(check("{} x").find("line 1"), std::string::npos);  // the reader's own position
  EXPECT_EQ(check_draft_json(json::object(), "metaJson").error().message(), "Missing metaJson");
}

TEST(VideoTracks, OnlyExactVideoObjectsGo) {
  // The elements that are not objects, or whose type is a number or absent, must survive without
  // raising a type error. Eight go in and six stay in their order; extra keys such as segments do
  // not save a video track.
  json tracks = json::parse(R"([{"type":"video"},{"type":"text"},"video",{"type":"Video"},{"type":0},{},
                               {"type":"video","segments":[]},{"type":"video "}])");
  remove_video_tracks(tracks);
  EXPECT_EQ(tracks, json::parse(R"([{"type":"text"},"video",{"type":"Video"},{"type":0},{},{"type":"video "}])"));
}

// Each test gets its own database and an empty drafts folder below that database's root, so names
// taken in one test cannot disturb the numbering in another.
class JianyingDraft : public ::testing::Test {
 protected:
  void SetUp() override {
    drafts = db.root() / "drafts";
    fs::create_directories(drafts);
  }

  // An asset whose managed original is a file of `bytes` bytes with `ext`.
  fs::path add_original(const std::string& id, const std::string& ext, std::size_t bytes = 1000) {
    db.add_asset(id, "douyin", "w-" + id, "video");
    fs::path file = db.cache() / (base::new_uuid_text() + "." + ext);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller can copy it.
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'v');
    db.exec("UPDATE assets SET media_local_path=? WHERE id=?", file.string(), id);
    return file;
  }

  // Both documents travel as JSON text inside the arguments. The meta document starts with empty
  // paths and a wrong name, so a test can see them filled in. With reportMedia the reply is an
  // object; a test that erases it gets the bare path.
  json args(const std::string& name, json content, std::string asset = "") {
    json a = {{"folderName", name},
              {"contentJson", content.dump()},
              {"metaJson", R"({"draft_fold_path":"","draft_root_path":"","draft_name":"x","z":[1.5,2]})"},
              {"reportMedia", true}};
    // An empty id leaves the key out altogether, which is how the "Missing assetId" case is made.
    if (!asset.empty()) a["assetId"] = asset;
    return a;
  }

  // One video material with a video and a text track, enough to tell a full draft from a text-only
  // one. The keys are deliberately unsorted, and 30.0 beside an integer shows whether number forms
  // survive the rewrite.
  static json video_content() {
    return json::parse(R"({"tracks":[{"type":"video"},{"type":"text"}],"materials":{"videos":[{"id":"m1"}],
      "texts":[]},"canvas_config":{"width":1080},"duration":5000000,"fps":30.0,"id":"D","name":"t",
      "new_version":"110.0.0","platform":{"os":"mac"}})");
  }

  std::string write(const json& a) {
    auto r = write_jianying_draft(db.state(), drafts, a);
    return r ? r->dump() : "error: " + r.error().message();
  }

  // Counts hidden entries too, so a build folder left behind by a failed save is noticed as well
  // as a visible draft.
  std::size_t entries() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(drafts)) ++n;
    return n;
  }

  testing::AppStateDb db;
  fs::path drafts;
};

TEST_F(JianyingDraft, WritesSortedCompactFilesAndCopiesTheOriginal) {
  fs::path original = add_original("a1", "mp4", 4096);
  auto reply = write_jianying_draft(db.state(), drafts, args("T", video_content(), "a1"));
  ASSERT_TRUE(reply) << reply.error().message();
  fs::path folder = fs::canonical(drafts) / "T";
  EXPECT_EQ(*reply, json({{"hasVideo", true}, {"path", folder.string()}}));

  fs::path copy = folder / "media" / original.filename();
  EXPECT_EQ(read_file(copy), std::string(4096, 'v'));
  std::string content = read_file(folder / "draft_content.json");
  EXPECT_EQ(content.find('\n'), std::string::npos);
  // Pins the exact bytes: keys sorted at every level, the copy's path added to the material, the
  // name "t" replaced by the folder name "T", and 30.0 not shortened to 30.
  EXPECT_EQ(content,
            R"({"canvas_config":{"width":1080},"duration":5000000,"fps":30.0,"id":"D","materials":{"texts":[],)"
            R"("videos":[{"id":"m1","path":")" + copy.string() +
                R"("}]},"name":"T","new_version":"110.0.0","platform":{"os":"mac"},)"
                R"("tracks":[{"type":"video"},{"type":"text"}]})");
  EXPECT_EQ(read_file(folder / "draft_meta_info.json"),
            R"({"draft_fold_path":")" + folder.string() + R"(","draft_name":"T","draft_root_path":")" +
                fs::canonical(drafts).string() + R"(","z":[1.5,2]})");
  // Only the two documents and the media folder: no temporary files left.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  EXPECT_EQ(n, 3u);
}

TEST_F(JianyingDraft, TakenNamesAreNumbered) {
  fs::create_directory(drafts / "T");
  fs::create_directory(drafts / "T-2");
  // The material list is empty, so no assetId is needed even though a video track is present.
  json content = json::parse(R"({"materials":{"videos":[]},"tracks":[{"type":"video"}]})");
  json a = args("T", content);
  a.erase("reportMedia");
  EXPECT_EQ(write(a), json((fs::canonical(drafts) / "T-3").string()).dump());
  // A plain file occupies a name just as a folder does, so the draft moves on to "U-2".
  std::ofstream(drafts / "U") << "a plain file";
  a["folderName"] = "U";
  EXPECT_EQ(write(a), json((fs::canonical(drafts) / "U-2").string()).dump());
  // No video material: assetId unread, tracks untouched.
  EXPECT_EQ(read_file(drafts / "T-3" / "draft_content.json"),
            R"({"materials":{"videos":[]},"name":"T-3","tracks":[{"type":"video"}]})");
  EXPECT_FALSE(fs::exists(drafts / "T-3" / "media"));
}

TEST_F(JianyingDraft, UnusableOriginalGivesATextOnlyDraft) {
  // The row says video and the file exists with the same filler as the mp4 cases; only the
  // extension makes it unusable. The second id, "missing", has no row at all.
  add_original("img", "jpg");
  for (std::string asset : {"img", "missing"}) {
    auto reply = write_jianying_draft(db.state(), drafts, args("D" + asset, video_content(), asset));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ((*reply)["hasVideo"], false);
    json content = json::parse(read_file(drafts / ("D" + asset) / "draft_content.json"));
    EXPECT_EQ(content["materials"]["videos"], json::array());
    EXPECT_EQ(content["tracks"], json::parse(R"([{"type":"text"}])"));
  }
  // The text-only path has to strip the tracks, so a document without them is an error here and
  // must leave no folder.
  json no_tracks = video_content();
  no_tracks.erase("tracks");
  EXPECT_EQ(write(args("E", no_tracks, "img")), "error: tracks");
  EXPECT_FALSE(fs::exists(drafts / "E"));
}

TEST_F(JianyingDraft, RefusalsLeaveNothingAndLateFailuresRemoveTheFolder) {
  add_original("a1", "mp4");
  json two = video_content();
  two["materials"]["videos"].push_back(json::object());
  json no_videos = video_content();
  no_videos["materials"].erase("videos");
  EXPECT_EQ(write(args("con.draft", video_content(), "a1")), "error: 非法草稿目录名");
  EXPECT_EQ(write(args("A", two, "a1")), "error: 只支持单原片");
  EXPECT_EQ(write(args("A", no_videos, "a1")), "error: videos");
  EXPECT_EQ(write(args("A", video_content())), "error: Missing assetId");

  // The list has the right length, but its element is a string and cannot take a path.
  json string_material = video_content();
  string_material["materials"]["videos"] = json::array({"m1"});
  EXPECT_EQ(write(args("A", string_material, "a1")), "error: Invalid material");
  EXPECT_EQ(entries(), 0u);

}

// The hook receives only a path, so the pipe's write end reaches it through this global. It is set
// only in the forked child.
int g_copied_signal = -1;

// Stands for the moment of a kill: the original is copied, the documents are
// not written yet.
[[noreturn]] void stop_after_copy(const fs::path&) {
  const char byte = 1;
  (void)::write(g_copied_signal, &byte, 1);
  // pause returns after a handled signal, so the loop keeps the process here until it is killed.
  for (;;) ::pause();
}

// A save killed half-way leaves nothing JianYing would list; the hidden
// folder it was building stays until it is an hour old (another running save
// could own a younger one), and then the next save removes it.
TEST_F(JianyingDraft, AKilledSaveLeavesNoVisibleDraftAndALaterSaveRemovesItsBuild) {
  const fs::path original = add_original("a1", "mp4", 1 << 20);
  int signal_pipe[2];
  ASSERT_EQ(::pipe(signal_pipe), 0);
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    ::close(signal_pipe[0]);
    g_copied_signal = signal_pipe[1];
    // Installed after the fork, so the parent's own saves further down run without stopping.
    set_draft_copied_hook_for_testing(stop_after_copy);
    (void)write_jianying_draft(db.state(), drafts, args("K", video_content(), "a1"));
    ::_exit(0);
  }
  ::close(signal_pipe[1]);
  char byte = 0;
  // Blocks until the copy is done. Since the parent has closed its write end, a child that exits
  // early makes this read return 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(signal_pipe[0], &byte, 1), 1);
  ::close(signal_pipe[0]);
  ::kill(saver, SIGKILL);
  ::waitpid(saver, nullptr, 0);

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(drafts)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto left = names();
  ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
  const std::string build = left[0];
  EXPECT_TRUE(build.starts_with(DRAFT_BUILD_PREFIX)) << build;
  EXPECT_EQ(fs::file_size(drafts / build / "media" / original.filename()), 1u << 20);

  // Hidden folders that are not this program's builds, or not folders, stay.
  const auto old = fs::file_time_type::clock::now() - DRAFT_BUILD_STALE_AGE - std::chrono::minutes(1);
  fs::create_directory(drafts / ".vantrel-draft-notes");
  // The link bears a valid build name and points at a real build, so only its being a link can
  // spare it.
  fs::create_symlink(drafts / build, drafts / (std::string(DRAFT_BUILD_PREFIX) + base::new_uuid_text()));
  for (const auto& e : fs::directory_iterator(drafts)) {
    // Setting the time follows links, so the link is skipped; otherwise the target's time would be
    // changed through it.
    if (!fs::is_symlink(e.symlink_status())) fs::last_write_time(e.path(), old);
  }
  // Young again: a save of another running program could still be filling it.
  fs::last_write_time(drafts / build, fs::file_time_type::clock::now());
  // The killed save never claimed the visible name, so "K" is still free and gets no number.
  ASSERT_EQ(write(args("K", video_content(), "a1")).find("error"), std::string::npos);
  EXPECT_TRUE(fs::exists(drafts / build));
  EXPECT_TRUE(fs::exists(drafts / "K" / "draft_meta_info.json"));

  fs::last_write_time(drafts / build, old);
  ASSERT_EQ(write(args("L", video_content(), "a1")).find("error"), std::string::npos);
  EXPECT_FALSE(fs::exists(drafts / build));
  EXPECT_TRUE(fs::exists(drafts / ".vantrel-draft-notes"));
  // The link now dangles. Listing the directory still counts it, whereas fs::exists would follow
  // it and report false.
  EXPECT_EQ(names().size(), 4u) << ::testing::PrintToString(names());  // K, L, the notes and the link
  EXPECT_TRUE(fs::exists(drafts / "L" / "media"));
}

TEST_F(JianyingDraft, CopyRunsWithoutTheDatabaseLock) {
  // 256 MiB original; while it copies, the lock must be free.
  fs::path original = add_original("big", "mp4", 0);
  {
    std::ofstream out(original, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out << chunk;
  }
  auto task = std::async(std::launch::async,
                         [&] { return write_jianying_draft(db.state(), drafts, args("Big", video_content(), "big")); });
  // Wait until the copy has started (in the hidden folder the draft is built
  // in), then take the lock: it must come at once.
  auto building_copy = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(drafts)) {
      fs::path candidate = e.path() / "media" / original.filename();
      if (e.path().filename().string().starts_with(DRAFT_BUILD_PREFIX) && fs::exists(candidate)) return candidate;
    }
    return std::nullopt;
  };
  std::optional<fs::path> building;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Gives up after 20 seconds with nothing found; the test then still checks the finished draft
  // but not the lock timing.
  while (!(building = building_copy()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::error_code size_ec;
  // A size below 256 MiB means the copy is still under way. If the folder was renamed in between,
  // the size call sets the error code and this becomes false.
  bool copying = building && fs::file_size(*building, size_ec) < (256u << 20) && !size_ec;
  fs::path copy = drafts / "Big" / "media" / original.filename();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM assets"), 1);
  auto waited = std::chrono::steady_clock::now() - started;
  auto reply = task.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(fs::file_size(copy), 256u << 20);
  // The bound is checked only when the copy was seen unfinished, because a query made after it
  // ended would prove nothing about the lock.
  if (copying) EXPECT_LT(waited, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace vantrel::jianying
