// Audio and frame extraction with the real ffmpeg on media made at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "cdn/sniff.h"
#include "db/settings.h"
#include "media/extract.h"
#include "media/ffmpeg.h"
#include "support/app_state_db.h"
#include "support/media_fixtures.h"

namespace vantrel::media {
namespace {

namespace fs = std::filesystem;
using testing::AppStateDb;

// Clips made on first use, once per process (CTest runs each test in a
// process of its own).
struct Clips {
  // The folder holding the clips, owned by this object, so every path that get() returns is usable
  // only while the Clips object lives.
  testing::TempDir dir;
  // Makes a clip only when its file is missing, so later calls in the same process reuse it. A
  // name not listed here makes nothing but still returns a path, and the mistake then shows when
  // the caller tries to copy the file.
  fs::path get(const std::string& name) {
    const fs::path path = dir / name;
    if (!fs::exists(path)) {
      if (name == "talk.mp4") testing::make_video(path, 3, true);
      if (name == "mute.mp4") testing::make_video(path, 3, false);
      if (name == "20s.mp4") testing::make_video(path, 20, false);
      if (name == "100s.mp4") testing::make_video(path, 100, false);
    }
    return path;
  }
};

class ExtractTest : public ::testing::Test {
 protected:
  // One Clips object serves the whole suite; it must exist before the first add_video and goes
  // after the last test, so no clip is encoded twice in a process.
  static void SetUpTestSuite() { clips_ = new Clips(); }
  static void TearDownTestSuite() { delete clips_; }

  // An asset whose original is a copy of `clip` in the cache.
  std::string add_video(const std::string& id, const std::string& clip, std::optional<std::int64_t> duration_ms) {
    // A fresh name for each copy lets two assets use the same clip: copy_file throws when its
    // target already exists.
    const fs::path original = db_.cache() / (base::new_uuid_text() + ".mp4");
    fs::copy_file(clips_->get(clip), original);
    // The asset row comes first because the UPDATE needs it. The media row is tied to it only by
    // platform and work id, so both statements must build the same "w-" text.
    db_.add_asset(id, "douyin", "w-" + id, "video");
    db_.exec("UPDATE assets SET duration_ms=? WHERE id=?", duration_ms, id);
    db_.exec("INSERT INTO media VALUES('douyin',?,0,?)", "w-" + id, original.string());
    return id;
  }
  // Without a fetcher the original must already be in the cache, as add_video leaves it.
  Result<nlohmann::json> extract(const std::string& id, const std::string& kind, OriginalFetcher fetch = nullptr) {
    return extract_media(db_.state(), id, kind, fetch);
  }
  // Give the extension with its dot. Only the top level of the cache is read, so files inside a
  // run's own folder are not counted, and the order of the result is unspecified.
  std::vector<fs::path> cache_files(std::string_view ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(db_.cache())) {
      if (e.path().extension() == ext) out.push_back(e.path());
    }
    return out;
  }

  static Clips* clips_;
  AppStateDb db_;
};
Clips* ExtractTest::clips_ = nullptr;

TEST_F(ExtractTest, AudioIsExtractedOnceAndAgainWhenItsFileIsGone) {
  add_video("a1", "talk.mp4", 3000);
  auto first = extract("a1", "audio");
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  const fs::path audio = (*first)["paths"][0].get<std::string>();
  EXPECT_EQ(audio.parent_path(), db_.cache());
  EXPECT_EQ(audio.extension(), ".mp3");
  // The type is read from the file's content, so a wrongly encoded file with the right extension
  // would fail here.
  EXPECT_EQ(*cdn::sniff_media_file(audio), "mp3");
  EXPECT_EQ(db_.text("SELECT audio_local_path FROM assets WHERE id='a1'"), audio.string());

  // Stored and present: no ffmpeg run at all.
  db_.state().ffmpeg_path = "/nonexistent/ffmpeg";
  // With an ffmpeg that cannot start, this call can succeed only by answering the path already
  // stored in the row.
  auto cached = extract("a1", "audio");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ((*cached)["paths"][0], audio.string());

  db_.state().ffmpeg_path = "/usr/bin/ffmpeg";
  // The row still names the deleted file, so the next call has to look at the disk and not just at
  // the row.
  fs::remove(audio);
  auto again = extract("a1", "audio");
  ASSERT_TRUE(again.has_value());
  // The new run picks a new name, and the row must follow it; a row left on the old name would
  // point at nothing.
  EXPECT_NE((*again)["paths"][0], audio.string());
  EXPECT_EQ(db_.text("SELECT audio_local_path FROM assets WHERE id='a1'"), (*again)["paths"][0].get<std::string>());
  EXPECT_TRUE(cache_files(".part").empty());
}

// Calls that meet while one extraction runs share its file: the cache holds
// exactly one sound track, the one the row names, and every call replies it.
TEST_F(ExtractTest, ConcurrentAudioExtractionsOfOneAssetLeaveOneFile) {
  add_video("a1", "talk.mp4", 3000);
  constexpr int CALLS = MEDIA_WORKER_LIMIT;  // all may run ffmpeg at once
  // Each slot starts as a failure, so a call that never stored its reply is caught below. The
  // vector is sized up front and each thread writes only its own element, so no lock is needed.
  std::vector<Result<nlohmann::json>> replies(CALLS, fail("not run"));
  std::vector<std::thread> calls;
  // The index is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < CALLS; ++i) calls.emplace_back([&, i] { replies[i] = extract("a1", "audio"); });
  for (auto& t : calls) t.join();

  const auto recorded = db_.text("SELECT audio_local_path FROM assets WHERE id='a1'");
  ASSERT_TRUE(recorded.has_value());
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_value()) << reply.error().chain();
    EXPECT_EQ((*reply)["paths"][0], *recorded);
  }
  // Comparing with a one-element list checks the count and the name together: a second .mp3, or
  // one the row does not name, fails.
  EXPECT_EQ(cache_files(".mp3"), std::vector<fs::path>{fs::path(*recorded)});
  EXPECT_TRUE(cache_files(".part").empty());
}

TEST_F(ExtractTest, NoSoundTrack) {
  add_video("m1", "mute.mp4", 3000);
  // Counts every entry, the original included, so a leftover of any name would show as a
  // difference after the failed run.
  const auto before = std::distance(fs::directory_iterator(db_.cache()), fs::directory_iterator());
  auto r = extract("m1", "audio");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), NO_AUDIO_STREAM);
  EXPECT_EQ(std::distance(fs::directory_iterator(db_.cache()), fs::directory_iterator()), before);
  // A failed run must leave the column empty, or the next call could take the stored path for a
  // finished extraction.
  EXPECT_FALSE(db_.text("SELECT audio_local_path FROM assets WHERE id='m1'").has_value());
}

TEST_F(ExtractTest, FramesAreSampledByDuration) {
  // These values fit whole seconds divided by eight with a floor of 5: 47999 ms gives 47 / 8 = 5,
  // 48000 ms gives 6 and 100000 ms gives 12. An unknown duration gets the floor.
  EXPECT_EQ(frame_interval_secs(std::nullopt), 5);
  EXPECT_EQ(frame_interval_secs(47999), 5);
  EXPECT_EQ(frame_interval_secs(48000), 6);
  EXPECT_EQ(frame_interval_secs(100000), 12);

  add_video("f20", "20s.mp4", 20000);
  auto short_clip = extract("f20", "frames");
  ASSERT_TRUE(short_clip.has_value()) << short_clip.error().chain();
  // 20 s at one frame per 5 s: the frame at 20000 would fall on the very end of the clip, so four
  // remain.
  EXPECT_EQ((*short_clip)["timestampsMs"], nlohmann::json::array({0, 5000, 10000, 15000}));

  add_video("f100", "100s.mp4", 100000);
  auto long_clip = extract("f100", "frames");
  ASSERT_TRUE(long_clip.has_value()) << long_clip.error().chain();
  // 100 s at one frame per 12 s. 96000 also lies within the clip, yet the list stops at eight
  // frames.
  EXPECT_EQ((*long_clip)["timestampsMs"],
            nlohmann::json::array({0, 12000, 24000, 36000, 48000, 60000, 72000, 84000}));
  ASSERT_EQ((*long_clip)["paths"].size(), 8u);
  for (const auto& p : (*long_clip)["paths"]) {
    EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), db_.cache());
    EXPECT_EQ(*cdn::sniff_media_file(p.get<std::string>()), "jpg");
  }
  // Nothing of the runs is left but the frames themselves and the originals.
  EXPECT_EQ(cache_files(".jpg").size(), 12u);
  // The twelve pictures are 4 from f20 and 8 from f100, as both share this cache. Folders are
  // checked apart because cache_files does not look inside them.
  for (const auto& e : fs::directory_iterator(db_.cache())) EXPECT_FALSE(e.is_directory()) << e.path();
}

TEST_F(ExtractTest, ACacheFolderWithAPercentSign) {
  // Unescaped, ffmpeg would read the "%d" in this name as a frame number and write frame 0 to
  // "p0ir", the folder whose absence is checked below.
  const fs::path odd = db_.root() / "p%dir";
  {
    // The guard is confined to this block so that the database lock is released before the
    // extractions use the same state.
    auto guard = db::lock_database(db_.state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(db::set_cache_root(guard->conn(), odd));
  }
  // canonical() throws on a missing path, so set_cache_root must have created the folder. Using
  // the resolved form here lets the parent paths compare equal later.
  const fs::path original = fs::canonical(odd) / (base::new_uuid_text() + ".mp4");
  fs::copy_file(clips_->get("talk.mp4"), original);
  db_.add_asset("p1", "douyin", "w-p1", "video");
  db_.exec("UPDATE assets SET duration_ms=3000 WHERE id='p1'");
  db_.exec("INSERT INTO media VALUES('douyin','w-p1',0,?)", original.string());

  auto frames = extract("p1", "frames");
  ASSERT_TRUE(frames.has_value()) << frames.error().chain();
  // 3 s is shorter than the 5 s interval, so only the frame at 0 is taken.
  ASSERT_EQ((*frames)["paths"].size(), 1u);
  EXPECT_EQ(fs::path((*frames)["paths"][0].get<std::string>()).parent_path(), fs::canonical(odd));
  auto audio = extract("p1", "audio");
  ASSERT_TRUE(audio.has_value()) << audio.error().chain();
  EXPECT_TRUE(fs::exists((*audio)["paths"][0].get<std::string>()));
  EXPECT_FALSE(fs::exists(db_.root() / "p0ir"));

  // A picture as the input: ffmpeg would read its name as a numbered pattern.
  const fs::path picture = fs::canonical(odd) / (base::new_uuid_text() + ".png");
  testing::make_png(db_.root() / "picture.png");
  fs::copy_file(db_.root() / "picture.png", picture);
  db_.add_asset("p2", "xiaohongshu", "w-p2", "image_note");
  db_.exec("INSERT INTO media VALUES('xiaohongshu','w-p2',0,?)", picture.string());
  auto picture_frames = extract("p2", "frames");
  ASSERT_TRUE(picture_frames.has_value()) << picture_frames.error().chain();
  // A still picture gives one frame at time 0, and the result is a jpg although the input is a
  // png.
  EXPECT_EQ((*picture_frames)["timestampsMs"], nlohmann::json::array({0}));
  EXPECT_EQ(*cdn::sniff_media_file((*picture_frames)["paths"][0].get<std::string>()), "jpg");
  // A picture has no sound: the answer the page acts on, not a failed run.
  auto picture_audio = extract("p2", "audio");
  ASSERT_FALSE(picture_audio.has_value());
  EXPECT_EQ(picture_audio.error().message(), NO_AUDIO_STREAM);
}

TEST_F(ExtractTest, AFailedFrameRunLeavesNothingAndStaleRunsAreSwept) {
  add_video("x1", "talk.mp4", 3000);
  testing::TempDir fake;
  fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "tests/fakes/fake_ffmpeg.sh", fake / "ffmpeg");
  fs::permissions(fake / "ffmpeg", fs::perms::owner_all);
  // The script reads its behaviour from the "mode" file beside it, so this must be written before
  // the run.
  testing::write_file(fake / "mode", "frames-then-fail");
  db_.state().ffmpeg_path = fake / "ffmpeg";

  // A frame folder of a run that died with the process long ago.
  const fs::path stale = db_.cache() / (".frames-" + base::new_uuid_text());
  fs::create_directory(stale);
  testing::write_file(stale / "x-0.jpg", "jpeg");
  // Set last, because creating the file inside would renew the folder's time and make it look like
  // a run still in progress.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

  const auto before = cache_files(".jpg").size();
  auto r = extract("x1", "frames");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), MEDIA_CONVERSION_FAILED);
  EXPECT_EQ(cache_files(".jpg").size(), before);
  // Covers both folders at once: the stale one planted above and the one of the run that just
  // failed.
  for (const auto& e : fs::directory_iterator(db_.cache())) EXPECT_FALSE(e.is_directory()) << e.path();
}

Result<nlohmann::json> fetch_by_copying(db::AppState& state, std::string_view asset_id, bool cover);
// The fetcher is a plain function and captures nothing, so the test passes the source clip and
// reads the number of calls through these globals.
int g_fetches = 0;
fs::path g_fetch_source;

TEST_F(ExtractTest, AMissingOriginalIsFetchedBeforeTheKindIsJudged) {
  // No media row is added, so the asset has no original and the fetcher must be asked.
  db_.add_asset("d1", "douyin", "w-d1", "video");
  g_fetches = 0;
  g_fetch_source = clips_->get("talk.mp4");
  // The kind is unknown on purpose. Getting UNKNOWN_EXTRACTION together with one fetch shows that
  // the fetch ran before the kind was rejected.
  auto r = extract("d1", "thumbnails", fetch_by_copying);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), UNKNOWN_EXTRACTION);
  EXPECT_EQ(g_fetches, 1);

  // A fetch that fails is the reply.
  db_.add_asset("d2", "douyin", "w-d2", "video");
  auto failing = [](db::AppState&, std::string_view, bool) -> Result<nlohmann::json> { return fail("link gone"); };
  auto r2 = extract("d2", "audio", failing);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "link gone");
}

// Stands in for the download: records the original as the download would.
Result<nlohmann::json> fetch_by_copying(db::AppState& state, std::string_view asset_id, bool cover) {
  ++g_fetches;
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  // The setting is dereferenced without a check, so the cache folder must be configured before
  // this runs.
  auto cache = db::get_setting(guard->conn(), "cache");
  const fs::path target = fs::path(**cache) / (base::new_uuid_text() + ".mp4");
  fs::copy_file(g_fetch_source, target);
  // Platform and work id are copied from the asset's own row, so the new media row matches it. An
  // unknown asset id would insert nothing and raise no error.
  auto r = db::execute(guard->conn(), "INSERT INTO media SELECT platform,work_id,0,? FROM assets WHERE id=?",
                       target.string(), asset_id);
  if (!r) return fail(r.error());
  return nlohmann::json::object();
}

}  // namespace
}  // namespace vantrel::media
