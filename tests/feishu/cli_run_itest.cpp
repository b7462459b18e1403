// Running the fake lark-cli as a real child process: what reaches the tool,
// the output caps, exit codes, the time-out, a lingering grandchild, the npm
// layout under a stand-in Node.js, and the probe with an injected clock.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_lark_cli.h"
#include "feishu/cli_probe.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Installs the fake afresh for each test and keeps its path. The scenario decides what the tool
// does, and its log shows what reached it.
class CliRun : public ::testing::Test {
 protected:
  CliRun() { tool = fake.install(); }
  testing::FakeLarkCli fake;
  std::filesystem::path tool;
};

// The rule names two words while the call passes three, so a rule matches on leading arguments.
// The log must still show all three.
TEST_F(CliRun, PassesArgumentsAndEnvironmentAndClosesInput) {
  fake.scenario(json::array({{{"argv", {"auth", "status"}}, {"stdout", "{\"ok\":true}"}}}));
  auto run = run_lark_cli(tool, {"auth", "status", "--json"}, 10s);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->stdout_bytes, "{\"ok\":true}");
  auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({"auth", "status", "--json"}));
  EXPECT_EQ(log[0]["noProxy"], "1");
  // The child finds its input at the end at once, so a tool that reads it cannot wait for typing.
  EXPECT_EQ(log[0]["stdinEof"], true);
}

TEST_F(CliRun, OutputCapsAndExitCodes) {
  struct Case {
    json rule;
    bool success;
    std::size_t stdout_size;
    std::string starts;
  };
  // The limit is 262144 bytes, 256 * 1024. One byte more is cut off and the run still counts as a
  // success. The 100000 bytes on stderr exceed the usual 64 KiB Linux pipe, so that stream has to
  // be drained too or the child would block.
  const Case cases[] = {
      {{{"stdoutBytes", 262144}}, true, 262144, "aaa"},
      {{{"stdoutBytes", 262145}}, true, 262144, "aaa"},
      {{{"stdout", "{\"code\":1}"}, {"exit", 1}}, false, 10, "{\"code\":1}"},
      {{{"stdout", "out"}, {"stderr", "secret error text"}, {"stderrBytes", 100000}}, true, 3, "out"},
      {{{"exit", 3}}, false, 0, ""},
  };
  for (const Case& c : cases) {
    json rule = c.rule;
    // An empty argv matches whatever arguments are passed.
    rule["argv"] = json::array();
    fake.scenario(json::array({rule}));
    auto run = run_lark_cli(tool, {"x"}, 20s);
    // A non-zero exit is still a completed run: the result is present, with success false and the
    // output kept.
    ASSERT_TRUE(run) << c.rule.dump();
    EXPECT_EQ(run->success, c.success) << c.rule.dump();
    EXPECT_EQ(run->stdout_bytes.size(), c.stdout_size) << c.rule.dump();
    EXPECT_TRUE(run->stdout_bytes.starts_with(c.starts)) << c.rule.dump();
    // What the tool writes to stderr must not be mixed into the captured output.
    EXPECT_EQ(run->stdout_bytes.find("error"), std::string::npos);
  }
}

// The reply arrives in full before the sleep, yet the run fails: output without an exit in time is
// not accepted.
TEST_F(CliRun, TimeOutAfterOutputKillsTheChild) {
  fake.scenario(json::array({{{"argv", json::array()}, {"stdout", "{\"ok\":true}"}, {"sleepMs", 20000}}}));
  const auto start = std::chrono::steady_clock::now();
  auto run = run_lark_cli(tool, {"x"}, 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), CLI_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The run must end with the tool itself. Both the 15 s limit and the 20 s linger lie above the 5 s
// bound, so waiting for either would fail the test.
TEST_F(CliRun, LingeringGrandchildDoesNotHoldTheRun) {
  fake.scenario(json::array({{{"argv", json::array()}, {"stdout", "done"}, {"lingerMs", 20000}}}));
  const auto start = std::chrono::steady_clock::now();
  auto run = run_lark_cli(tool, {"x"}, 15s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CliRun, ToolThatCannotStart) {
  // The literal is split because the E would otherwise be read as a further hex digit of the
  // escape. The file is made executable, so the start fails on its content and not on its
  // permissions.
  testing::write_file(fake.bin() / "broken", "\x7f" "ELF garbage");
  ::chmod((fake.bin() / "broken").c_str(), 0755);
  auto run = run_lark_cli(fake.bin() / "broken", {"x"}, 5s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), CLI_START_FAILED);
}

TEST_F(CliRun, NpmLayoutRunsTheEntryUnderNode) {
  // <prefix>/bin/lark-cli -> ../lib/node_modules/@larksuite/cli/scripts/run.js,
  // and the fake as <prefix>/bin/node.
  const auto prefix = fake.root() / "prefix";
  const auto entry = prefix / "lib" / "node_modules" / "@larksuite" / "cli" / "scripts" / "run.js";
  // The text is never run, as the fake stands in for Node.js and just records the path it is
  // given.
  testing::write_file(entry, "// entry");
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_symlink(entry, prefix / "bin" / "lark-cli");
  fake.install(prefix / "bin" / "node");
  // Scenario and log belong to the folder of the installed fake, here the prefix's bin.
  fake.scenario(json::array({{{"argv", {"--version"}}, {"exit", 0}}}), prefix / "bin");
  auto run = run_lark_cli(prefix / "bin" / "lark-cli", {"--version"}, 10s);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->success);
  auto log = fake.log(prefix / "bin");
  ASSERT_EQ(log.size(), 1u);
  // The entry is passed as the resolved file, not as the link in bin.
  EXPECT_EQ(log[0]["entry"], std::filesystem::canonical(entry).string());
  EXPECT_EQ(log[0]["argv"], json({"--version"}));
}

// Adds a probe whose clock is the member now, so a test ages an answer by changing that value.
class Probe : public CliRun {
 protected:
  LarkCliProbe make() {
    // The folder list gets no function here; the fake's environment is handed over instead. The
    // clock captures this, so a probe must not outlive the fixture.
    return LarkCliProbe({{}, [this] { return now; }, fake.env()});
  }
  LarkCliProbe::Clock::time_point now{std::chrono::seconds(1'800'000'000) + 500ms};
};

// The log length tells a held answer from a new one, since a held answer starts no process.
TEST_F(Probe, AnswersAndKeepsTheAnswerThirtyWholeSeconds) {
  fake.scenario(json::array({{{"argv", {"--version"}}, {"exit", 0}}}));
  LarkCliProbe probe = make();
  EXPECT_TRUE(probe.probe());
  EXPECT_EQ(fake.log().size(), 1u);
  EXPECT_EQ(fake.log()[0]["argv"], json({"--version"}));

  fake.scenario(json::array({{{"argv", {"--version"}}, {"exit", 1}}}));
  // The tool would now answer false, so true can come from memory alone.
  now += 29s;
  EXPECT_TRUE(probe.probe());  // held
  EXPECT_EQ(fake.log().size(), 1u);
  now += 1s;
  EXPECT_FALSE(probe.probe());  // 30 whole seconds: asked again
  EXPECT_EQ(fake.log().size(), 2u);

  // A clock set back keeps the held answer.
  now -= 100s;
  EXPECT_FALSE(probe.probe());
  // The clock is 100 s behind the held answer; an unchanged log shows that the tool was not asked.
  EXPECT_EQ(fake.log().size(), 2u);

  fake.scenario(json::array({{{"argv", {"--version"}}, {"exit", 0}}}));
  // Needed to get a new answer, because the clock still stands before the time of the held one.
  probe.reset();
  EXPECT_TRUE(probe.probe());
  EXPECT_EQ(fake.log().size(), 3u);
}

TEST_F(Probe, HangingToolIsFalseAtTwoSecondsAndMissingToolIsFalseToo) {
  fake.scenario(json::array({{{"argv", {"--version"}}, {"sleepMs", 20000}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(make().probe());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the time limit caused the false, not a tool that failed at once.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);

  // make() builds a new probe, so this false is not the held answer of the one above.
  std::filesystem::remove(tool);
  EXPECT_FALSE(make().probe());
}

}  // namespace
}  // namespace vantrel::feishu
