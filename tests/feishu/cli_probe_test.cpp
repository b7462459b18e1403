// The lark-cli probe against stand-in executables written at test time (the
// real tool cannot exist here): found or not on the folder list, exit status,
// the two-second limit, and the 30-second memory of the answer on an injected
// clock.
#include "feishu/cli_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/temp_dir.h"

namespace vantrel::feishu {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  LarkCliProbe::Clock::time_point now() const { return now_; }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  LarkCliProbe::Clock::time_point now_{std::chrono::hours(1000)};
};

// Writes an executable `lark-cli` script into `folder`.
void write_tool(const std::filesystem::path& folder, const std::string& body) {
  std::filesystem::create_directories(folder);
  testing::write_file(folder / LARK_CLI_NAME, "#!/bin/sh\n" + body + "\n");
  ::chmod((folder / LARK_CLI_NAME).c_str(), 0755);
}

class ProbeTest : public ::testing::Test {
 protected:
  LarkCliProbe make_probe() {
    return LarkCliProbe({[this] { return path_list; }, [this] { return clock.now(); }});
  }
  testing::TempDir dir;
  FakeClock clock;
  std::string path_list;
};

TEST_F(ProbeTest, AnswersWhetherTheToolRunsSuccessfully) {
  write_tool(dir / "ok", "[ \"$1\" = --version ] && [ $# -eq 1 ] && echo lark-cli 1.0");
  write_tool(dir / "failing", "exit 2");
  std::filesystem::create_directories(dir / "empty");
  struct Case {
    std::string path_list;
    bool expected;
  };
  const Case cases[] = {
      {(dir / "ok").string(), true},
      {(dir / "empty").string() + ":" + (dir / "ok").string(), true},
      {(dir / "failing").string() + ":" + (dir / "ok").string(), false},  // the first one found counts
      {(dir / "empty").string(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    path_list = c.path_list;
    EXPECT_EQ(make_probe().probe(), c.expected) << c.path_list;
  }
}

TEST_F(ProbeTest, ToolThatHangsIsKilledAtTwoSeconds) {
  write_tool(dir / "slow", "sleep 30");
  path_list = (dir / "slow").string();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(make_probe().probe());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
}

TEST_F(ProbeTest, AnswerIsKeptForThirtySecondsAndResetForgetsIt) {
  write_tool(dir / "bin", "exit 0");
  path_list = (dir / "bin").string();
  LarkCliProbe probe = make_probe();
  EXPECT_TRUE(probe.probe());

  // Uninstalled: the earlier answer stands until it is 30 s old.
  std::filesystem::remove(dir / "bin" / LARK_CLI_NAME);
  clock.advance(29999ms);
  EXPECT_TRUE(probe.probe());
  clock.advance(1ms);
  EXPECT_FALSE(probe.probe());

  // Installed again: still false from the cache, until a reset (a finished
  // login) or the next 30 s.
  write_tool(dir / "bin", "exit 0");
  clock.advance(10s);
  EXPECT_FALSE(probe.probe());
  probe.reset();
  EXPECT_TRUE(probe.probe());
}

}  // namespace
}  // namespace vantrel::feishu
