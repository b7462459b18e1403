// The window's decisions, as tables: which origins may call the command
// channel, where the page may navigate, which context-menu items each build
// keeps, the development server's policy, and when a page whose web process
// ended is loaded again.
#include "framework/window_policy.h"

#include <gtest/gtest.h>

#include "framework/app_context.h"

namespace vantrel::framework {
namespace {

using namespace std::chrono_literals;

TEST(WindowPolicy, PageOrigins) {
  EXPECT_EQ(page_origins(std::nullopt), std::vector<std::string>{"app://localhost"});
  EXPECT_EQ(page_origins(""), std::vector<std::string>{"app://localhost"});
  EXPECT_EQ(page_origins("http://127.0.0.1:5173/"), (std::vector<std::string>{"app://localhost", "http://127.0.0.1:5173"}));
  EXPECT_EQ(page_origins("http://127.0.0.1:5173"), (std::vector<std::string>{"app://localhost", "http://127.0.0.1:5173"}));
}

TEST(WindowPolicy, CommandChannelOrigins) {
  const auto release = page_origins(std::nullopt);
  const auto dev = page_origins("http://127.0.0.1:5173/");
  struct Case {
    const char* origin;
    bool release_allowed;
    bool dev_allowed;
  };
  const Case cases[] = {
      {"app://localhost", true, true},
      {nullptr, false, false},  // no Origin header
      {"", false, false},
      {"null", false, false},  // an opaque origin (file:, data:, sandboxed frames)
      {"app://localhost/", false, false},
      {"APP://LOCALHOST", false, false},
      {"app://localhost.evil", false, false},
      {"app://localhost:80", false, false},
      {"app://other", false, false},
      {"ipc://localhost", false, false},
      {"http://127.0.0.1:5173", false, true},
      {"http://127.0.0.1:5174", false, false},
      {"http://localhost:5173", false, false},
      {"https://www.douyin.com", false, false},
      {"file://", false, false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.origin == nullptr ? "(none)" : c.origin;
    EXPECT_EQ(command_origin_allowed(release, c.origin), c.release_allowed) << shown;
    EXPECT_EQ(command_origin_allowed(dev, c.origin), c.dev_allowed) << shown;
  }
}

TEST(WindowPolicy, NavigationTargets) {
  const auto release = page_origins(std::nullopt);
  const auto dev = page_origins("http://127.0.0.1:5173/");
  struct Case {
    std::string_view uri;
    bool release_allowed;
    bool dev_allowed;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true, true},
      {"app://localhost/", true, true},
      {"app://localhost", true, true},
      {"app://localhost/assets/x.js?v=1#top", true, true},
      {"app://localhost.evil/index.html", false, false},
      {"app://localhostx/", false, false},
      {"app://localhost@evil/", false, false},
      {"app://other/index.html", false, false},
      {"ipc://localhost/vantrel", false, false},
      {"file:///etc/passwd", false, false},
      {"file://localhost/index.html", false, false},
      {"data:text/html,<script>alert(1)</script>", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"blob:app://localhost/6f9619ff", false, false},
      {"javascript:alert(1)", false, false},
      {"https://www.douyin.com/", false, false},
      {"http://127.0.0.1:5173/", false, true},
      {"http://127.0.0.1:5173/src/main.tsx", false, true},
      {"http://127.0.0.1:51730/", false, false},
      {"http://127.0.0.1:5173.evil/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_allowed(release, c.uri), c.release_allowed) << c.uri;
    EXPECT_EQ(navigation_allowed(dev, c.uri), c.dev_allowed) << c.uri;
  }
}

TEST(WindowPolicy, ContextMenuItemsPerBuild) {
  const MenuItem dropped_in_release[] = {
      MenuItem::OpenLink,       MenuItem::OpenLinkInNewWindow,  MenuItem::DownloadLink,
      MenuItem::OpenImageInNewWindow, MenuItem::DownloadImage, MenuItem::OpenFrameInNewWindow,
      MenuItem::GoBack,         MenuItem::GoForward,            MenuItem::Stop,
      MenuItem::Reload,         MenuItem::OpenVideoInNewWindow, MenuItem::OpenAudioInNewWindow,
      MenuItem::DownloadVideo,  MenuItem::DownloadAudio,        MenuItem::InspectElement,
  };
  for (MenuItem item : dropped_in_release) {
    EXPECT_FALSE(context_menu_keeps(item, BuildKind::Release)) << static_cast<int>(item);
    EXPECT_TRUE(context_menu_keeps(item, BuildKind::Test)) << static_cast<int>(item);
  }
  // Copy, paste, select all, spelling and the rest stay in both builds.
  EXPECT_TRUE(context_menu_keeps(MenuItem::Other, BuildKind::Release));
  EXPECT_TRUE(context_menu_keeps(MenuItem::Other, BuildKind::Test));
}

TEST(WindowPolicy, DevelopmentServerPolicyAddsOnlyThePreambleAndItsSocket) {
  const std::string embedded = content_security_policy("http://127.0.0.1:40001");
  const std::string dev = dev_server_policy(embedded, "http://127.0.0.1:5173");
  EXPECT_EQ(dev,
            "default-src 'self'; "
            "script-src 'self' 'unsafe-inline'; "
            "connect-src 'self' ws://127.0.0.1:5173 ipc: http://127.0.0.1:40001; "
            "img-src 'self' https: http://127.0.0.1:40001 blob: data:; "
            "media-src 'self' https: http://127.0.0.1:40001 blob:; "
            "style-src 'self' 'unsafe-inline'");
  // The embedded page's own policy allows neither.
  EXPECT_NE(embedded.find("script-src 'self'; "), std::string::npos);
  EXPECT_EQ(embedded.find("ws:"), std::string::npos);
}

TEST(WindowPolicy, EndedWebProcessIsBroughtBackWithinALimit) {
  WebProcessRecovery recovery;
  const auto start = WebProcessRecovery::Clock::time_point{} + 1000s;
  // Ended on request: never reloaded, and it uses none of the allowance.
  EXPECT_FALSE(recovery.reload_after(WebProcessEnd::TerminatedByApi, start));

  struct Step {
    std::chrono::seconds at;
    WebProcessEnd reason;
    bool reloaded;
  };
  const Step steps[] = {
      {0s, WebProcessEnd::Crashed, true},
      {1s, WebProcessEnd::ExceededMemoryLimit, true},
      {2s, WebProcessEnd::Crashed, true},
      {3s, WebProcessEnd::Crashed, true},
      {4s, WebProcessEnd::Crashed, true},
      {5s, WebProcessEnd::Crashed, false},  // the sixth within a minute: left alone
      {59s, WebProcessEnd::Crashed, false},
      {60s, WebProcessEnd::Crashed, true},  // the reload at 0 s has left the minute
      {60s, WebProcessEnd::Crashed, false},
      {61s, WebProcessEnd::ExceededMemoryLimit, true},  // and the one at 1 s
      {61s, WebProcessEnd::Crashed, false},
      {61s, WebProcessEnd::TerminatedByApi, false},
      {200s, WebProcessEnd::Crashed, true},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(recovery.reload_after(step.reason, start + step.at), step.reloaded) << step.at.count() << " s";
  }
}

}  // namespace
}  // namespace vantrel::framework

namespace vantrel::framework {
namespace {

// invokeTagged: a JSON reply the page already holds is not sent again; any
// other reply passes as it is.
TEST(WindowPolicy, TaggedReplies) {
  const std::string text = R"({"assets":[{"id":"a"}]})";
  const std::string tag = reply_tag(text);
  EXPECT_EQ(reply_tag(std::string(text)), tag);
  EXPECT_NE(reply_tag(R"({"assets":[{"id":"b"}]})"), tag);
  EXPECT_NE(reply_tag(""), reply_tag(std::string(1, '\0')));

  struct Case {
    const char* name;
    Reply reply;
    std::string known;
    int status;
    bool tagged;
    bool body_kept;
  };
  const std::vector<Case> cases = {
      {"first call", Reply::json(text), "", 200, true, true},
      {"unchanged", Reply::json(text), tag, 204, true, false},
      {"changed", Reply::json(text), reply_tag("{}"), 200, true, true},
      {"error", Reply::error("Database unavailable"), tag, 400, false, true},
      {"bytes", Reply::bytes(text), reply_tag(text), 200, false, true},
  };
  for (Case c : cases) {
    const std::string before = c.reply.body;
    tag_reply(c.reply, c.known);
    EXPECT_EQ(c.reply.status, c.status) << c.name;
    EXPECT_EQ(c.reply.tag, c.tagged ? tag : "") << c.name;
    EXPECT_EQ(c.reply.body, c.body_kept ? before : "") << c.name;
  }

  // A shared text (the window's last snapshot) is tagged like the same text
  // as a plain body, and dropped the same way when the page holds it.
  const auto shared = std::make_shared<const std::string>(text);
  for (int poll = 0; poll < 2; ++poll) {
    Reply reply = Reply::json(shared);
    tag_reply(reply, poll == 0 ? "" : tag);
    EXPECT_EQ(reply.tag, tag);
    EXPECT_EQ(reply.status, poll == 0 ? 200 : 204);
    EXPECT_EQ(reply.shared_body != nullptr, poll == 0);
  }
  Reply other = Reply::json(std::make_shared<const std::string>(R"({"assets":[]})"));
  tag_reply(other, tag);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.tag, reply_tag(R"({"assets":[]})"));
  EXPECT_EQ(other.text(), R"({"assets":[]})");

  // A tag the reply's maker set names its text (the snapshot keeps the tag of
  // a text it no longer holds), and its own "held by the page" passes as is.
  for (const std::string known : {"", "maker-1", "maker-2"}) {
    Reply made = Reply::json(std::make_shared<const std::string>(text));
    made.tag = "maker-1";
    tag_reply(made, known);
    EXPECT_EQ(made.tag, "maker-1") << known;
    EXPECT_EQ(made.status, known == "maker-1" ? 204 : 200) << known;
    EXPECT_EQ(made.shared_body != nullptr, known != "maker-1") << known;
  }
  Reply held = Reply::json(std::string());
  held.status = 204;
  held.tag = "maker-1";
  tag_reply(held, "maker-1");
  EXPECT_EQ(held.status, 204);
  EXPECT_EQ(held.tag, "maker-1");
}

}  // namespace
}  // namespace vantrel::framework
