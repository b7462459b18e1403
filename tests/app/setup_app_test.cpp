/*
 * Runs setup_app against a scripted host and a temporary data directory, then sends commands
 * through invoke_handler and checks files, modes and replies. The directory and the bridge ports
 * reach the program through environment variables, so they must be set before setup_app is called.
 * invoke_handler is given no app, so the tests that send commands call setup_app first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "fakes/scripted_app_host.h"
#include "framework/app_context.h"
#include "main/app_main.h"
#include "support/temp_dir.h"

namespace vantrel::main {
namespace {

class FakeHandle : public framework::AppHandle {
 public:
  // Takes the context the program itself builds and replaces only the identifier, which is what
  // decides the data folder in these tests.
  explicit FakeHandle(std::string identifier) {
    context_ = framework::build_app_context();
    context_.identifier = std::move(identifier);
  }
  const framework::AppContext& context() const override { return context_; }
  platform::AppHost& host() override { return host_; }

 private:
  framework::AppContext context_;
  testing::ScriptedAppHost host_;
};

// Masks off the file type, so a private directory gives 0700 and not 040700.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// For commands that must be routed. If one is not, the failure is recorded and an empty Reply
// comes back, so the test goes on; a refused payload is still a reply, with status 400.
framework::Reply call(const std::string& command, const std::string& body) {
  auto reply = invoke_handler({command, body});
  EXPECT_TRUE(reply.has_value()) << command;
  return reply.value_or(framework::Reply{});
}

class SetupAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv overwrite, which matters because the port test leaves its own
    // port list in the environment.
    setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    setenv("VANTREL_BRIDGE_PORTS", "0", 1);
  }
  testing::TempDir temp;
};

TEST_F(SetupAppTest, FirstStartCreatesThePrivateLibraryAndAnswersCommands) {
  FakeHandle app("com.vantrel.desktop");
  ASSERT_TRUE(setup_app(app).has_value());
  const auto root = temp.path() / "Vantrel";
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "vantrel.sqlite3"), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(root / "media"));

  const framework::Reply snapshot = call("vantrel", R"({"op":"snapshot","args":{}})");
  ASSERT_EQ(snapshot.status, 200) << snapshot.text();
  EXPECT_EQ(snapshot.content_type, "application/json");
  const auto json = base::parse_json(snapshot.text()).value();
  EXPECT_EQ(json["appVersion"], "1.5.3");
  EXPECT_GT(json["port"].get<int>(), 0);
}

TEST_F(SetupAppTest, AnotherIdentifierUsesItsOwnDataFolder) {
  FakeHandle app("com.example.other");
  ASSERT_TRUE(setup_app(app).has_value());
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "com.example.other" / "vantrel.sqlite3"));
  // The folder name "Vantrel" belongs to com.vantrel.desktop; any start under another identifier
  // must leave it alone.
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Vantrel"));
}

TEST_F(SetupAppTest, FailsWhenNoBridgePortIsFree) {
  // Hold a port, then ask the bridge for that one only.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the system picks a free port. getsockname below writes the chosen
  // one back into `addr`, and ntohs puts it in host order for the setting.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  setenv("VANTREL_BRIDGE_PORTS", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
  FakeHandle app("com.vantrel.desktop");
  // The socket must stay open until setup_app has returned, or the only permitted port would be
  // free again.
  auto ready = setup_app(app);
  ::close(fd);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message(), "No local bridge port available");
}

TEST_F(SetupAppTest, RoutesOnlyItsTwoCommandsAndChecksTheirPayloads) {
  FakeHandle app("com.vantrel.desktop");
  ASSERT_TRUE(setup_app(app).has_value());
  // Command names match exactly, case included. An unknown command gives no reply at all, unlike a
  // bad payload, which is answered with 400.
  EXPECT_FALSE(invoke_handler({"http_fetch", "{}"}).has_value());
  EXPECT_FALSE(invoke_handler({"Vantrel", "{}"}).has_value());

  // The rows follow the order of the checks: `op` present, `op` a string, `args` present,
  // operation known, then the operation's own arguments. Only a missing `args` is refused early;
  // null and [] get through to the later checks.
  struct Case {
    std::string command, body;
    int status;
    std::string text;
  } cases[] = {
      {"vantrel", R"({"args":{}})", 400, "invalid args `op` for command `vantrel`: missing required key op"},
      {"vantrel", R"({"op":1,"args":{}})", 400, "invalid args `op` for command `vantrel`: invalid type: expected a string"},
      {"vantrel", R"({"op":"snapshot"})", 400, "invalid args `args` for command `vantrel`: missing required key args"},
      {"vantrel", R"({"op":"Snapshot","args":null})", 400, "Unknown desktop command"},
      {"vantrel", R"({"op":"detail","args":[]})", 400, "Missing assetId"},
      {"read_media", R"({})", 400, "invalid args `path` for command `read_media`: missing required key path"},
      {"vantrel", "[", 400, ""},
  };
  for (const Case& c : cases) {
    const framework::Reply reply = call(c.command, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    // A row may leave its text out, as the malformed body does; then only the status is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(reply.text(), c.text) << c.body;
    }
  }
  // A file outside every cache folder is refused without being read.
  testing::write_file(temp / "outside.mp4", "bytes");
  const auto outside = call("read_media", base::dump_json({{"path", (temp / "outside.mp4").string()}}).value());
  EXPECT_EQ(outside.status, 400);
  // Looks for the file's content in the error text, so a refusal that quoted the file would fail
  // too.
  EXPECT_EQ(outside.text().find("bytes"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::main
