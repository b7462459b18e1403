// Feishu login and status against the fake lark-cli, with a recording
// launcher in place of the browser.
#include "feishu/login.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/fake_lark_cli.h"
#include "fakes/recording_launcher.h"
#include "feishu/cli_probe.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs login start, login finish and the status query against a fake lark-cli that answers by
// rules matched on its arguments. Start runs the tool, checks the link, opens it through the
// launcher and then holds the device code. Finish takes that code, runs the tool again and reads
// the status anew to say whether the user is authorised. The held code and the lock live outside
// the test objects, so the fixture resets them around each test. The last two tests cover the kept
// probe answer and the link rules.
const char* const LINK = "https://accounts.feishu.cn/device?code=1";

json start_rule(json reply, int exit = 0) {
  return {{"argv", {"auth", "login", "--domain", "base", "--no-wait", "--json"}}, {"stdout", reply.dump()},
          {"exit", exit}};
}
// Gives just the leading arguments, since the device code that follows differs between tests. A
// sleep keeps the tool running, which holds a login open while other calls are tried.
json finish_rule(json reply, int exit = 0, int sleep_ms = 0) {
  return {{"argv", {"auth", "login", "--device-code"}}, {"stdout", reply.dump()}, {"exit", exit},
          {"sleepMs", sleep_ms}};
}
json status_rule(json reply, int exit = 0) {
  // A text reply is written out as it is. Dumping "not json" would add quotes and turn it into
  // valid JSON, and the unreadable case would be lost.
  return {{"argv", {"auth", "status", "--json"}}, {"stdout", reply.is_string() ? reply.get<std::string>() : reply.dump()},
          {"exit", exit}};
}
const json READY = {{"identities", {{"user", {{"available", true}, {"userName", "张三"}}}}}};

class Login : public ::testing::Test {
 protected:
  // Login state outlives a single test, so both the held code and the poisoned mark are cleared
  // before the test begins.
  Login() {
    fake.install();
    reset_login_state_for_testing();
    poison_login_state_for_testing(false);
  }
  ~Login() override {
    // Clears the state again at the end, which also covers a test that stops at a failed ASSERT
    // while the state is still poisoned.
    reset_login_state_for_testing();
    poison_login_state_for_testing(false);
  }
  // Gives "<ok>" for success, so one table column can hold both outcomes.
  std::string error_of(Result<json> r) { return r ? "<ok>" : r.error().message(); }
  testing::FakeLarkCli fake;
  testing::RecordingLauncher launcher;
};

TEST_F(Login, StatusReadsTheToolsReply) {
  struct Case {
    json rule;
    json expected;
  };
  // An identity is ready when "available" is the boolean true or "status" is exactly "ready". The
  // text "true", "READY" and " ready" do not count. An unreadable reply still reports the tool as
  // installed, with the brand set to "feishu".
  const Case cases[] = {
      {status_rule("not json"),
       {{"installed", true}, {"brand", "feishu"}, {"userReady", false}, {"botReady", false}, {"userName", ""}}},
      {status_rule({{"brand", "lark"},
                    {"identities", {{"user", {{"status", "ready"}, {"userName", "李四"}}}, {"bot", {{"available", true}}}}}}),
       {{"installed", true}, {"brand", "lark"}, {"userReady", true}, {"botReady", true}, {"userName", "李四"}}},
      // a failed run is never ready, but brand and name still come from it
      {status_rule({{"brand", "b"}, {"identities", {{"user", {{"available", true}, {"userName", "n"}}}}}}, 1),
       {{"installed", true}, {"brand", "b"}, {"userReady", false}, {"botReady", false}, {"userName", "n"}}},
      {status_rule({{"identities", {{"user", {{"available", "true"}}}, {"bot", {{"status", "READY"}}}}}}),
       {{"installed", true}, {"brand", "feishu"}, {"userReady", false}, {"botReady", false}, {"userName", ""}}},
      {status_rule({{"identities", {{"user", {{"status", " ready"}}}}}}),
       {{"installed", true}, {"brand", "feishu"}, {"userReady", false}, {"botReady", false}, {"userName", ""}}},
  };
  for (const Case& c : cases) {
    fake.scenario(json::array({c.rule}));
    auto status = feishu_cli_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.expected) << c.rule.dump();
  }

  // The name is cut by characters and not by bytes: each of the 70 characters takes 3 bytes, so
  // the 64 that are kept make 192 bytes and none is split. The brand is cut to 32.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "名";
  fake.scenario(json::array({status_rule(
      {{"brand", std::string(40, 'b')}, {"identities", {{"user", {{"userName", seventy}}}}}})}));
  auto cut = feishu_cli_status();
  EXPECT_EQ((*cut)["userName"].get<std::string>().size(), 64u * 3);
  EXPECT_EQ((*cut)["brand"], std::string(32, 'b'));

  // With no folder to search the tool cannot be found. Status reports that as a normal answer with
  // installed false, while start and finish return an error.
  fake.set_path_list("");
  EXPECT_EQ(*feishu_cli_status(),
            json({{"installed", false}, {"brand", ""}, {"userReady", false}, {"botReady", false}, {"userName", ""}}));
  EXPECT_EQ(error_of(start_feishu_login()), LARK_CLI_NOT_FOUND);
  EXPECT_EQ(error_of(finish_feishu_login()), LARK_CLI_NOT_FOUND);
}

TEST_F(Login, StartOpensTheLinkThenKeepsTheCodeAndFinishUsesIt) {
  // Values that cannot be used are passed over for the next spelling: the blank verification_url
  // gives way to the link inside "data", and the numeric device_code to deviceCode, which is
  // trimmed. The link is normalised before use, with scheme and host in lower case and the default
  // port 443 dropped.
  fake.scenario(json::array({start_rule({{"verification_url", " "},
                                         {"data", {{"verification_uri", "HTTPS://Accounts.FEISHU.cn:443/d"}}},
                                         {"deviceCode", " dev-code-1 "},
                                         {"device_code", 7}}),
                             finish_rule({{"ok", true}}), status_rule(READY)}));
  auto started = start_feishu_login();
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(*started, json({{"started", true}, {"url", "https://accounts.feishu.cn/d"}, {"userCode", ""}}));
  // The browser gets the normalised link, the same text that is returned to the caller, and is
  // opened once.
  EXPECT_EQ(launcher.uris(), std::vector<std::string>{"https://accounts.feishu.cn/d"});

  auto finished = finish_feishu_login();
  ASSERT_TRUE(finished) << finished.error().chain();
  EXPECT_EQ((*finished)["authorized"], true);
  EXPECT_EQ((*finished)["status"]["userName"], "张三");
  auto argvs = fake.argvs();
  // The three runs are start, finish and the status read that supplies "authorized" and the user
  // name.
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"auth", "login", "--device-code", "dev-code-1", "--json"}));
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_NOT_STARTED);  // the code is used up
}

TEST_F(Login, StartRefusals) {
  struct Case {
    json rule;
    std::string expected;
  };
  auto reply = [](json extra) {
    json r = {{"verification_url", LINK}, {"device_code", "code"}, {"user_code", "ABCD"}};
    // A null in a merge patch removes the key, so the cases that set nullptr test a missing field
    // and not one that holds null.
    r.merge_patch(extra);
    return r;
  };
  // Each case changes one thing in a reply that would otherwise succeed. Unreadable output is
  // reported as such even when the exit code is 1 as well. The host must be an official domain or
  // end in a dot and that domain, which is why notfeishu.cn is refused. A device code may have up
  // to 512 characters and no blanks. It may not begin with a dash, since it is passed as an
  // argument and could be read as an option.
  const Case cases[] = {
      {{{"argv", {"auth", "login"}}, {"stdout", "garbage"}, {"exit", 1}}, "飞书 CLI 返回格式无效"},
      {start_rule(reply(json::object()), 1), LOGIN_START_FAILED},
      {start_rule(reply({{"ok", false}})), LOGIN_START_FAILED},
      {start_rule(reply({{"verification_url", nullptr}})), LOGIN_NO_LINK},
      {start_rule(reply({{"verification_url", "http://accounts.feishu.cn/x"}})), AUTH_LINK_INVALID},
      {start_rule(reply({{"verification_url", "https://accounts.feishu.cn:8443/x"}})), AUTH_LINK_INVALID},
      {start_rule(reply({{"verification_url", "https://u@accounts.feishu.cn/x"}})), AUTH_LINK_INVALID},
      {start_rule(reply({{"verification_url", "https://evil.example/x"}})), AUTH_LINK_UNAUTHORISED},
      {start_rule(reply({{"verification_url", "https://notfeishu.cn/x"}})), AUTH_LINK_UNAUTHORISED},
      {start_rule(reply({{"device_code", "-flag"}})), LOGIN_NO_DEVICE_CODE},
      {start_rule(reply({{"device_code", "a b"}})), LOGIN_NO_DEVICE_CODE},
      {start_rule(reply({{"device_code", "a\tb"}})), LOGIN_NO_DEVICE_CODE},
      {start_rule(reply({{"device_code", std::string(513, 'c')}})), LOGIN_NO_DEVICE_CODE},
      {start_rule(reply({{"device_code", nullptr}})), LOGIN_NO_DEVICE_CODE},
      {start_rule(reply({{"device_code", std::string(512, 'c')}})), "<ok>"},
  };
  for (const Case& c : cases) {
    fake.scenario(json::array({c.rule}));
    EXPECT_EQ(error_of(start_feishu_login()), c.expected) << c.rule.dump();
  }
}

TEST_F(Login, BrowserFailureKeepsTheEarlierCode) {
  fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "first"}})}));
  ASSERT_TRUE(start_feishu_login());
  fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "second"}}),
                             finish_rule(json::object()), status_rule(READY)}));
  // The link is opened before the new code is stored, so a launcher failure leaves "first" in
  // place and "second" is dropped.
  launcher.fail_with("打开默认浏览器失败");
  EXPECT_NE(error_of(start_feishu_login()), "<ok>");
  launcher.fail_with(std::nullopt);
  ASSERT_TRUE(finish_feishu_login());  // exit 0 and nothing readable counts as success
  EXPECT_EQ(fake.argvs().back()[0], "auth");
  bool used_first = false;
  // The code is the fourth argument, after auth, login and --device-code. The last such run
  // decides the result.
  for (const auto& argv : fake.argvs()) {
    if (argv.size() > 3 && argv[2] == "--device-code") used_first = argv[3] == "first";
  }
  EXPECT_TRUE(used_first);
}

TEST_F(Login, FinishVerdicts) {
  struct Case {
    json rule;
    std::string expected;
  };
  // Either "ok" being false or a non-zero exit code fails the login, whatever the other one says.
  // An "ok" that is not a boolean, such as "yes", does not count as false.
  const Case cases[] = {
      {finish_rule({{"ok", false}}), LOGIN_NOT_COMPLETED},
      {finish_rule({{"ok", true}}, 1), LOGIN_NOT_COMPLETED},
      {finish_rule({{"code", 0}}, 2), LOGIN_NOT_COMPLETED},
      {finish_rule({{"ok", "yes"}}), "<ok>"},
  };
  for (const Case& c : cases) {
    fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "c"}}), c.rule,
                               status_rule({{"identities", {{"user", {{"status", "absent"}}}}}})}));
    // Finish refuses to run without a held code, so each case goes through a start first.
    ASSERT_TRUE(start_feishu_login());
    auto r = finish_feishu_login();
    EXPECT_EQ(error_of(r), c.expected) << c.rule.dump();
    if (r) EXPECT_EQ((*r)["authorized"], false);  // done, yet the re-read says not ready
  }
}

TEST_F(Login, OneLoginAtATime) {
  fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "c"}}),
                             finish_rule({{"ok", true}}, 0, 1500), status_rule(READY)}));
  ASSERT_TRUE(start_feishu_login());
  auto waiting = std::async(std::launch::async, [] { return finish_feishu_login(); });
  // Gives the other thread time to get the tool running. The tool sleeps 1500 ms, so about one
  // second is left in which the two calls below must meet a login in progress. Keep this wait well
  // below that sleep.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(error_of(start_feishu_login()), LOGIN_IN_PROGRESS);
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_IN_PROGRESS);
  // The refused calls must leave the running login alone, so it still ends in success.
  auto done = waiting.get();
  EXPECT_TRUE(done) << done.error().chain();
}

TEST_F(Login, BrokenLockAndAbnormalWaitThread) {
  fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "c"}}),
                             finish_rule({{"ok", true}}), status_rule(READY)}));
  poison_login_state_for_testing(true);
  EXPECT_EQ(error_of(start_feishu_login()), LOGIN_STATE_POISONED);
  // Start reaches the lock only after it has opened the link, so the page is shown even though the
  // call fails.
  EXPECT_EQ(launcher.uris().size(), 1u);  // the page had already opened
  EXPECT_EQ(error_of(start_feishu_login()), LOGIN_STATE_POISONED);
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_STATE_POISONED);
  // The mark stays until it is cleared, as the repeated failures above show. The second half needs
  // a working state.
  poison_login_state_for_testing(false);

  ASSERT_TRUE(start_feishu_login());
  fail_next_login_thread_for_testing();
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_THREAD_FAILED);
  // A wait thread that fails uses up the code and also ends the login. The answer is therefore
  // "not started" and not "in progress", and a new start is required.
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_NOT_STARTED);
}

TEST_F(Login, OnlyASuccessfulLoginMakesTheNextProbeAskAgain) {
  // A clock that stands still: the probe's answer would be kept for good.
  LarkCliProbe probe{LarkCliProbe::Seams{
      {}, [] { return LarkCliProbe::Clock::time_point(std::chrono::seconds(1'800'000'000)); }, fake.env()}};
  set_lark_cli_probe_for_testing(&probe);
  // Declared after the probe, so it is destroyed first and the global pointer is cleared before
  // the probe it points to is gone. This also holds when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { set_lark_cli_probe_for_testing(nullptr); }
  } restore;
  // Counts the runs of the tool with --version as its sole argument, which is how a probe that
  // really asked the tool is told from one that used its held answer. The count carries on across
  // both scenarios.
  auto versions = [&] {
    int n = 0;
    for (const auto& argv : fake.argvs()) n += argv == std::vector<std::string>{"--version"};
    return n;
  };
  auto scenario = [&](json finish_reply) {
    fake.scenario(json::array({start_rule({{"verification_url", LINK}, {"device_code", "c"}}),
                               finish_rule(finish_reply), status_rule(READY),
                               {{"argv", {"--version"}}, {"exit", 0}}}));
  };

  scenario({{"ok", false}});
  // The first probe has no held answer and must start the tool, which gives the count of 1 that
  // the failed login may not change.
  EXPECT_TRUE(probe_lark_cli());
  EXPECT_EQ(versions(), 1);
  ASSERT_TRUE(start_feishu_login());
  EXPECT_EQ(error_of(finish_feishu_login()), LOGIN_NOT_COMPLETED);
  EXPECT_TRUE(probe_lark_cli());
  EXPECT_EQ(versions(), 1);  // a login that failed keeps the held answer

  scenario({{"ok", true}});
  ASSERT_TRUE(start_feishu_login());
  ASSERT_TRUE(finish_feishu_login());
  EXPECT_TRUE(probe_lark_cli());
  EXPECT_EQ(versions(), 2);  // a finished login makes the probe start the tool again
}

TEST(OfficialFeishuUrl, Rules) {
  struct Case {
    std::string link;
    std::string expected;  // the normalised link, or the error text
  };
  const Case cases[] = {
      {" https://abc.feishu.cn/base/x?table=t#f ", "https://abc.feishu.cn/base/x?table=t#f"},
      {"HTTPS://WWW.LarkSuite.COM", "https://www.larksuite.com/"},
      {"https://feishu.cn:443/a", "https://feishu.cn/a"},
      {"https://x.larkoffice.com/", "https://x.larkoffice.com/"},
      {"", "I"},
      {"https://a.feishu.cn/a\\b", "I"},
      {"https://a.feishu.cn/a b", "I"},
      {"https://a.feishu.cn/\u00a0x", "I"},
      {"http://a.feishu.cn/", "I"},
      {"https://a.feishu.cn:8443/", "I"},
      {"https://u:p@a.feishu.cn/", "I"},
      {"mailto:x@feishu.cn", "U"},
      {"https://feishu.cn.evil.com/", "U"},
      {"https://evilfeishu.cn/", "U"},
  };
  for (const Case& c : cases) {
    auto r = check_official_feishu_url(c.link, "I", "U");
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.link;
  }
  // Without a scheme the text cannot be parsed as a link at all, and the error then carries a
  // message other than the caller's "I".
  auto parse_error = check_official_feishu_url("a.feishu.cn/x", "I", "U");
  ASSERT_FALSE(parse_error);
  EXPECT_NE(parse_error.error().message(), "I");
}

}  // namespace
}  // namespace vantrel::feishu
