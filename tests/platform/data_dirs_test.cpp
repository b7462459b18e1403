/*
 * Checks where the program keeps its data, how it finds its own executable, how it clears proxy
 * variables, and how it builds file URIs and opens links. The folder and proxy tests work on the
 * environment of the whole process, so each sets the variables it depends on before calling the
 * code. The launcher is shared by the process too: a recording one is installed, used through the
 * same launcher() call as the real one, and then taken out again.
 */
#include "platform/data_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/environment.h"
#include "platform/gio_launcher.h"
#include "platform/launcher.h"

namespace vantrel::platform {
namespace {

TEST(DataDirs, FollowTheXdgRules) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string_view identifier;
    const char* root;
    const char* app_dir;
  } cases[] = {
      {"/data/xdg", "com.vantrel.desktop", "/data/xdg/Vantrel", "/data/xdg/com.vantrel.desktop"},
      {"/data/xdg", "com.example.other", "/data/xdg/com.example.other", "/data/xdg/com.example.other"},
      {nullptr, "com.vantrel.desktop", "/home/someone/.local/share/Vantrel",
       "/home/someone/.local/share/com.vantrel.desktop"},
      // A relative or empty value is invalid and ignored.
      {"relative/xdg", "com.vantrel.desktop", "/home/someone/.local/share/Vantrel",
       "/home/someone/.local/share/com.vantrel.desktop"},
      {"", "com.vantrel.desktop", "/home/someone/.local/share/Vantrel",
       "/home/someone/.local/share/com.vantrel.desktop"},
  };
  for (const Case& c : cases) {
    if (c.xdg != nullptr) {
      setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      // The previous case's value would otherwise still be set, so the unset case needs an
      // explicit removal.
      unsetenv("XDG_DATA_HOME");
    }
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + std::string(c.identifier));
    // The two folders differ only for the program's own identifier, whose data root is named
    // "Vantrel"; any other identifier, as in the second case, gives the same path for both.
    EXPECT_EQ(data_root(c.identifier).value(), c.root);
    EXPECT_EQ(app_data_dir(c.identifier).value(), c.app_dir);
  }
}

TEST(DataDirs, RefusesIdentifiersThatAreNotOneComponent) {
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  // The identifier becomes one folder name below the data folder. Empty and "." would name that
  // folder itself, ".." would leave it, and a slash would add levels.
  for (std::string_view id : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_FALSE(app_data_dir(id).has_value()) << id;
  }
}

TEST(DataDirs, FindsTheRunningExecutable) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  // This is the name of the test binary, so renaming that target means changing the text here.
  EXPECT_EQ(exe->filename(), "test_platform");
}

TEST(Environment, RemovesEveryProxyVariable) {
  for (const char* name : PROXY_ENV_VARS) setenv(name, "http://127.0.0.1:9", 1);
  ASSERT_TRUE(remove_proxy_env_vars().has_value());
  // A null pointer means the variable is really gone; one set to an empty string would fail.
  for (const char* name : PROXY_ENV_VARS) EXPECT_EQ(getenv(name), nullptr) << name;
  // Nothing set is no error either.
  EXPECT_TRUE(remove_proxy_env_vars().has_value());
}

TEST(Launcher, FileUrisEscapeEveryByteThatNeedsIt) {
  // Escaping works on UTF-8 bytes, so 视 becomes the three escapes %E8%A7%86. The blank and "#" are
  // escaped as well, while slashes stay as separators.
  EXPECT_EQ(file_uri("/tmp/a b/视频#1.mp4").value(), "file:///tmp/a%20b/%E8%A7%86%E9%A2%91%231.mp4");
  EXPECT_FALSE(file_uri("relative/path").has_value());
}

// Keeps only the last URI given to open_uri. The two folder calls succeed and record nothing.
class RecordingLauncher : public Launcher {
 public:
  Result<void> open_uri(const std::string& uri) override {
    last = uri;
    return {};
  }
  Result<void> open_folder(const std::filesystem::path&) override { return {}; }
  Result<void> reveal_file(const std::filesystem::path&) override { return {}; }
  std::string last;
};

TEST(Launcher, TheInstalledTestLauncherReplacesTheDesktopOne) {
  Launcher& desktop = launcher();
  RecordingLauncher recording;
  // The launcher is installed by address and lives on this test's stack, so it has to be
  // uninstalled before the test returns.
  set_launcher_for_testing(&recording);
  ASSERT_TRUE(launcher().open_uri("https://www.douyin.com/").has_value());
  EXPECT_EQ(recording.last, "https://www.douyin.com/");
  set_launcher_for_testing(nullptr);
  // Compares addresses: passing nullptr must bring back the very same desktop object, not an equal
  // one.
  EXPECT_EQ(&launcher(), &desktop);
  EXPECT_EQ(&launcher(), &desktop_launcher());
}

}  // namespace
}  // namespace vantrel::platform
