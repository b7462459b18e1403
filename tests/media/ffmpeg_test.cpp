// The runner's mechanics against a fake ffmpeg script (tests/fakes).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "media/ffmpeg.h"
#include "support/temp_dir.h"

namespace vantrel::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own copy of the script in its own folder. Files beside the script are the
// channel to it: "mode" goes in, while "args" and "grandchild" come out.
class FakeFfmpeg : public ::testing::Test {
 protected:
  FakeFfmpeg() {
    fs::copy_file(fs::path(VANTREL_SOURCE_DIR) / "tests/fakes/fake_ffmpeg.sh", dir_ / "ffmpeg");
    fs::permissions(dir_ / "ffmpeg", fs::perms::owner_all);
  }
  // Must be called before the run it is meant for; the mode stays in force until it is written
  // again.
  void mode(const std::string& m) { testing::write_file(dir_ / "mode", m); }
  fs::path exe() const { return dir_ / "ffmpeg"; }
  // Turns success into the text "ok", so one column of expected texts covers both outcomes.
  std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message(); }

  testing::TempDir dir_;
};

TEST_F(FakeFfmpeg, ExitStatusAndErrorTexts) {
  const struct {
    const char* mode;
    std::string want;
  } cases[] = {
      {"ok", "ok"},
      {"fail", MEDIA_CONVERSION_FAILED},
      {"noaudio", NO_AUDIO_STREAM},
      {"nostream", NO_AUDIO_STREAM},
      {"chatty", "ok"},  // megabytes of error output neither block nor fail the run
  };
  for (const auto& c : cases) {
    mode(c.mode);
    EXPECT_EQ(error_of(run_ffmpeg(exe(), {"-i", "in"}, 10s)), c.want) << c.mode;
    // The slot must be given back after failed runs too, or a few failures would leave later runs
    // refused as busy.
    EXPECT_EQ(ffmpeg_runs_in_flight(), 0);
  }
}

TEST_F(FakeFfmpeg, FixedArgumentsComeFirst) {
  mode("ok");
  // Blanks and the semicolon must arrive as part of single arguments, which shows that no shell
  // splits or runs them. The script writes one argument per line.
  ASSERT_TRUE(run_ffmpeg(exe(), {"-i", "a b.mp4", "out;rm -rf x"}, 10s));
  std::vector<std::string> want = FFMPEG_FIXED_ARGS;
  want.insert(want.end(), {"-i", "a b.mp4", "out;rm -rf x"});
  std::vector<std::string> got;
  std::ifstream in(dir_ / "args");
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, want);
}

TEST_F(FakeFfmpeg, TimeOutKillsTheWholeGroup) {
  mode("sleep");
  const auto start = std::chrono::steady_clock::now();
  // Long enough for the script to start its grandchild on a busy machine.
  EXPECT_EQ(error_of(run_ffmpeg(exe(), {}, 2s)), FFMPEG_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ffmpeg_runs_in_flight(), 0);
  ASSERT_TRUE(std::filesystem::exists(dir_ / "grandchild")) << "the script never started its grandchild";
  const pid_t grandchild = std::stoi(testing::read_file(dir_ / "grandchild"));
  // Killed with the group (a zombie until its reaper notices at most).
  bool gone = false;
  // Waits up to 100 × 10 ms, about a second, as the kill takes effect a little after the run
  // returns.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string content;
    std::getline(stat, content);
    // A missing stat file makes the read fail, which counts as gone. Otherwise the state letter
    // follows the name in brackets, so ") Z " marks a zombie.
    gone = !stat.good() || content.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(FakeFfmpeg, AThirdRunIsRefusedAtOnce) {
  mode("slow");
  auto first = std::async(std::launch::async, [&] { return run_ffmpeg(exe(), {}, 10s); });
  auto second = std::async(std::launch::async, [&] { return run_ffmpeg(exe(), {}, 10s); });
  // Both runs must hold their slots before the third is tried, or the third could take a free one.
  // Gives up after about a second.
  for (int i = 0; i < 500 && ffmpeg_runs_in_flight() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(ffmpeg_runs_in_flight(), 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(run_ffmpeg(exe(), {}, 10s)), MEDIA_WORKERS_BUSY);
  // The short bound tells a refusal from a wait for a slot to come free.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ffmpeg_runs_in_flight(), 0);
}

TEST_F(FakeFfmpeg, MissingExecutable) {
  auto r = run_ffmpeg(dir_ / "no-such-ffmpeg", {}, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), FFMPEG_START_FAILED);
  // The slot is returned even when no process was ever started.
  EXPECT_EQ(ffmpeg_runs_in_flight(), 0);
}

TEST(FfmpegPattern, PercentIsDoubled) {
  // Every percent sign is doubled, also one that already stands in a pair: "%%" becomes "%%%%". A
  // path must therefore be escaped exactly once.
  EXPECT_EQ(escape_ffmpeg_pattern("/tmp/p%dir/a%%b"), "/tmp/p%%dir/a%%%%b");
  EXPECT_EQ(escape_ffmpeg_pattern("/plain"), "/plain");
}

}  // namespace
}  // namespace vantrel::media
