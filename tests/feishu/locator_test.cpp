// Finding lark-cli in file trees made at test time: the search folders, what
// counts as the tool, and the npm layouts whose package code alone may run.
#include "feishu/locator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vantrel::feishu {
namespace {

namespace fs = std::filesystem;

// Builds small file trees in a temporary folder and checks which lark-cli is found and what
// command is made to run it. The tests set path and home, and env() passes them to find_lark_cli,
// require_lark_cli and build_lark_cli_command in place of the real environment. NpmLayout adds a
// prefix with a bin link and a node_modules folder, which a test must fill before it calls
// command(). The last tests check the path containment rule and the display text on their own.
void executable(const fs::path& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(path.parent_path());
  testing::write_file(path, body);
  ::chmod(path.c_str(), 0755);
}

class Locator : public ::testing::Test {
 protected:
  // The lookup reads the members when it is called, so a test may change path or home between
  // calls. Every other name reads as unset, which keeps the variables of the machine running the
  // test out of the lookup.
  EnvLookup env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      if (name == "HOME") return home;
      return std::nullopt;
    };
  }
  testing::TempDir dir;
  std::optional<std::string> path;
  std::optional<std::string> home;
};

TEST_F(Locator, SearchFolders) {
  const fs::path a = dir / "a";
  const fs::path b = dir / "b";
  executable(b / "lark-cli");
  fs::create_directories(a / "lark-cli");                   // a folder named lark-cli
  testing::write_file(dir / "plain" / "lark-cli", "x");     // not executable
  executable(dir / "home" / ".local" / "bin" / "lark-cli");
  executable(dir / "home2" / ".npm-global" / "bin" / "lark-cli");
  fs::create_symlink(b / "lark-cli", dir / "linked");
  fs::create_directories(dir / "via-link");
  // The link is expected back as it stands, not resolved to its target. build_lark_cli_command
  // needs that, because the npm prefix is worked out from where the link lies.
  fs::create_symlink(b / "lark-cli", dir / "via-link" / "lark-cli");

  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> home;
    std::optional<fs::path> expected;
  };
  // A PATH entry that does not yield the tool is passed over and the search goes on: the second
  // case walks past a folder named lark-cli, a file that is not executable and an empty entry
  // before it reaches b. The folders under home are used when PATH gives nothing.
  const Case cases[] = {
      {b.string(), std::nullopt, b / "lark-cli"},
      {(a).string() + ":" + (dir / "plain").string() + "::" + b.string(), std::nullopt, b / "lark-cli"},
      {".:b:relative", (dir / "nothing").string(), std::nullopt},  // relative entries are skipped
      {std::nullopt, (dir / "home").string(), dir / "home" / ".local" / "bin" / "lark-cli"},
      {"", (dir / "home2").string(), dir / "home2" / ".npm-global" / "bin" / "lark-cli"},
      {b.string(), (dir / "home").string(), b / "lark-cli"},  // PATH first
      {(dir / "via-link").string(), std::nullopt, dir / "via-link" / "lark-cli"},
  };
  for (const Case& c : cases) {
    path = c.path;
    home = c.home;
    // A case without a home gets a folder that does not exist, so nothing can be found under it
    // and the result depends on PATH alone.
    if (!home) home = (dir / "no-home").string();
    EXPECT_EQ(find_lark_cli(env()), c.expected) << c.path.value_or("<unset>");
  }
  path = "";
  home = (dir / "no-home").string();
  // Where find_lark_cli returns nothing, require_lark_cli turns the same absence into an error
  // with a fixed message.
  auto missing = require_lark_cli(env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), LARK_CLI_NOT_FOUND);
}

TEST_F(Locator, NativeToolRunsDirectly) {
  executable(dir / "bin" / "lark-cli");
  // This file is not part of an npm layout, so it is the program itself and node is not needed.
  auto command = build_lark_cli_command(dir / "bin" / "lark-cli", env());
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, dir / "bin" / "lark-cli");
  EXPECT_TRUE(command->leading_args.empty());
}

// An npm prefix: <prefix>/bin/lark-cli -> ../lib/node_modules/<pkg>/<entry>.
class NpmLayout : public Locator {
 protected:
  fs::path prefix() { return dir / "prefix"; }
  fs::path modules() { return prefix() / "lib" / "node_modules"; }
  // The defaults name the package that is tried first. The other accepted one,
  // @larksuiteoapi/lark-cli, is passed in by the tests that need it.
  fs::path package(const char* scope = "@larksuite", const char* name = "cli") { return modules() / scope / name; }
  fs::path link() { return prefix() / "bin" / "lark-cli"; }
  void link_to(const fs::path& target) {
    fs::create_directories(link().parent_path());
    // Creating a link fails when the name is taken, so an earlier link goes first. Removing a name
    // that does not exist is no error.
    fs::remove(link());
    fs::create_symlink(target, link());
  }
  // Passes the link and not its target, so the package and node are looked up from the prefix the
  // link lies in.
  Result<LarkCliCommand> command() { return build_lark_cli_command(link(), env()); }
  void with_node() { executable(prefix() / "bin" / "node"); }
};

TEST_F(NpmLayout, RunsTheEntryUnderNodeOrThePackagesOwnExecutable) {
  with_node();
  executable(package() / "scripts" / "run.js", "//");
  link_to(package() / "scripts" / "run.js");
  auto c = command();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->program, prefix() / "bin" / "node");
  // The entry is passed in canonical form, so the expected path is made canonical too. The two
  // could otherwise differ where the temporary folder is itself reached through a link.
  EXPECT_EQ(c->leading_args, std::vector<std::string>{fs::canonical(package() / "scripts" / "run.js").string()});

  // The package's own executable wins over its entry.
  executable(package() / "bin" / "lark-cli");
  c = command();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->program, fs::canonical(package() / "bin" / "lark-cli"));
  EXPECT_TRUE(c->leading_args.empty());
}

TEST_F(NpmLayout, PackageJsonEntries) {
  with_node();
  testing::write_file(dir / "target" / "t.js", "//");
  // The link points outside every package, so its target cannot serve as the entry. The entry must
  // then come from package.json or from the default file names.
  link_to(dir / "target" / "t.js");
  struct Case {
    std::string manifest;
    std::vector<std::string> files;  // made inside the package
    std::optional<std::string> expected;  // relative to the package; nothing: no entry
  };
  // The lark-cli key of "bin" is preferred, and another key serves when its file is missing.
  // Spaces around the path are dropped and the case of .js does not matter. A path that leaves the
  // package, is absolute, or does not name a .js file is passed over for a default such as
  // index.js or dist/cli.js. The last manifest is padded past 1 MiB (1048576 bytes), so its "main"
  // is not used although huge.js exists.
  const Case cases[] = {
      {R"({"bin":"cli/main.js"})", {"cli/main.js"}, "cli/main.js"},
      {R"({"bin":{"other":"b.js","lark-cli":"a.js"}})", {"a.js", "b.js"}, "a.js"},
      {R"({"bin":{"other":"b.js","lark-cli":"missing.js"}})", {"b.js"}, "b.js"},
      {R"({"main":" ./scripts/run.JS "})", {"scripts/run.JS"}, "scripts/run.JS"},
      {R"({"bin":"../outside.js"})", {"index.js"}, "index.js"},
      {R"({"bin":"/abs/x.js"})", {"index.js"}, "index.js"},
      {R"({"bin":"run.ts"})", {"run.ts", "index.js"}, "index.js"},
      {R"({"bin":".js"})", {".js", "index.js"}, "index.js"},
      {R"({"bin":"run"})", {"run"}, std::nullopt},
      {"not json", {"dist/cli.js"}, "dist/cli.js"},
      {R"({"main":"huge.js","pad":")" + std::string(1 << 20, 'x') + R"("})", {"huge.js", "index.js"}, "index.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest.substr(0, 60));
    // Starts each case with an empty package. An index.js left by an earlier case would otherwise
    // be picked as the default and hide the expected refusal of "run".
    fs::remove_all(package());
    fs::create_directories(package());
    testing::write_file(package() / "package.json", c.manifest);
    for (const auto& f : c.files) testing::write_file(package() / f, "//");
    auto built = command();
    if (!c.expected) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), NO_TRUSTED_ENTRY);
    } else {
      ASSERT_TRUE(built) << built.error().chain();
      EXPECT_EQ(built->leading_args.at(0), fs::canonical(package() / *c.expected).string());
    }
  }
}

TEST_F(NpmLayout, LinksOnTheWayAreRefused) {
  with_node();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;  // "" when the second package's entry is used
  };
  // A link or folder in place of the entry leaves that package without one. A package folder that
  // is a link is skipped, and the second package is still tried. A node_modules that is itself a
  // link ends the search with its own message, even though it holds a usable index.js.
  const Case cases[] = {
      {"entry is a link", [&] {
         testing::write_file(package() / "real.js", "//");
         fs::create_symlink(package() / "real.js", package() / "index.js");
       }, NO_TRUSTED_ENTRY},
      {"folder on the way is a link", [&] {
         testing::write_file(dir / "elsewhere" / "run.js", "//");
         fs::create_directories(package());
         fs::create_symlink(dir / "elsewhere", package() / "scripts");
       }, NO_TRUSTED_ENTRY},
      {"package folder is a link, second package used", [&] {
         testing::write_file(dir / "pkg" / "index.js", "//");
         fs::create_directories(modules() / "@larksuite");
         fs::create_symlink(dir / "pkg", package());
         testing::write_file(package("@larksuiteoapi", "lark-cli") / "index.js", "//");
       }, ""},
      {"entry is a folder", [&] { fs::create_directories(package() / "index.js"); }, NO_TRUSTED_ENTRY},
      {"node_modules is a link", [&] {
         fs::create_directories(dir / "real_modules" / "@larksuite" / "cli");
         testing::write_file(dir / "real_modules" / "@larksuite" / "cli" / "index.js", "//");
         fs::create_directories(modules().parent_path());
         fs::create_symlink(dir / "real_modules", modules());
       }, NODE_MODULES_IS_LINK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a tree deletes a link inside it but not what the link points to, so the folders the
    // links lead to are cleared separately.
    fs::remove_all(prefix() / "lib");
    fs::remove_all(dir / "elsewhere");
    fs::remove_all(dir / "pkg");
    fs::remove_all(dir / "real_modules");
    fs::create_directories(dir / "target");
    testing::write_file(dir / "target" / "t.js", "//");
    link_to(dir / "target" / "t.js");
    c.make();
    auto built = command();
    if (c.expected.empty()) {
      ASSERT_TRUE(built) << built.error().chain();
      EXPECT_EQ(built->leading_args.at(0),
                fs::canonical(package("@larksuiteoapi", "lark-cli") / "index.js").string());
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.expected);
    }
  }
}

TEST_F(NpmLayout, NodeIsLookedForBesideThenOnPath) {
  // The entry is a plain file without the executable bit. That is enough, because node receives it
  // as an argument.
  testing::write_file(package() / "index.js", "//");
  link_to(package() / "index.js");
  path = (dir / "nodes").string();
  executable(dir / "nodes" / "node");
  auto c = command();
  ASSERT_TRUE(c);
  // Beside the link would win, but there is none: the PATH one (or a system
  // one when the machine has it earlier on PATH).
  EXPECT_EQ(c->program, dir / "nodes" / "node");
  // Once a node exists beside the link it is used ahead of the one on PATH, with path left
  // unchanged.
  with_node();
  EXPECT_EQ(command()->program, prefix() / "bin" / "node");

  // The file must go first, because a folder cannot be created under a name a file holds.
  fs::remove(prefix() / "bin" / "node");
  fs::create_directories(prefix() / "bin" / "node");  // a folder is no node
  EXPECT_EQ(command()->program, dir / "nodes" / "node");
}

TEST(ContainedRegularFile, Rules) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  testing::write_file(root / "a" / "f.js", "//");
  // This folder's path begins with the same text as the root's. It is refused only if the paths
  // are compared part by part: a plain prefix comparison would take "rootsibling" for something
  // inside "root".
  testing::write_file(dir / "rootsibling" / "f.js", "//");
  const fs::path canonical_root = fs::canonical(root);
  // An accepted path comes back in canonical form, ready to be handed to node.
  EXPECT_EQ(contained_regular_file(root, root / "a" / "f.js", canonical_root), fs::canonical(root / "a" / "f.js"));
  EXPECT_EQ(contained_regular_file(root, root / "a" / "." / "f.js", canonical_root),
            fs::canonical(root / "a" / "f.js"));
  EXPECT_EQ(contained_regular_file(root, fs::path("root/a/f.js"), canonical_root), std::nullopt);
  EXPECT_EQ(contained_regular_file(root, dir / "rootsibling" / "f.js", canonical_root), std::nullopt);
  // A ".." is refused even when the path ends up inside the root again, as it does here, while a
  // "." just above is allowed.
  EXPECT_EQ(contained_regular_file(root, root / "a" / ".." / "a" / "f.js", canonical_root), std::nullopt);
  EXPECT_EQ(contained_regular_file(root, root / "a", canonical_root), std::nullopt);
  EXPECT_EQ(contained_regular_file(root, root / "missing.js", canonical_root), std::nullopt);
}

TEST(PathDisplayText, InvalidBytesBecomeReplacementCharacters) {
  // The byte FF can never occur in valid UTF-8, so it becomes U+FFFD, written as the bytes EF BF
  // BD. The literals are split before "b" because a hex escape would otherwise take it as a
  // further digit.
  EXPECT_EQ(path_display_text(fs::path("/tmp/a\xFF" "b")), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_display_text(fs::path("/tmp/素材")), "/tmp/素材");
}

}  // namespace
}  // namespace vantrel::feishu
