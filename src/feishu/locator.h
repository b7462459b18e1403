// Finding the user's `lark-cli` and turning it into a command that runs only
// trusted code.
//
// The search looks at each absolute folder of $PATH, then $HOME/.local/bin
// (the password database's home when HOME is unset), then
// $HOME/.npm-global/bin, for a file named `lark-cli` that is a regular,
// executable file through links. A desktop session's PATH often lacks the
// folder of a Node version manager, hence the two fixed folders.
//
// npm installs `lark-cli` as a link to a JavaScript file inside the package.
// When the found file resolves to a .js/.mjs/.cjs file, the command never
// runs that link: it runs the package's own `bin/lark-cli`, or else the
// package's JavaScript entry under Node.js, and only a file that lies inside
// `<folder>/../lib/node_modules` (canonical paths), reached through no
// symbolic link on the way, qualifies. Any other found file runs directly.
//
// Paths stay bytes; they become text only where they are shown.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::feishu {

inline constexpr const char* LARK_CLI_NAME = "lark-cli";
inline constexpr std::size_t PACKAGE_JSON_LIMIT = 1u << 20;

inline constexpr const char* LARK_CLI_NOT_FOUND = "未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具";
inline constexpr const char* LARK_CLI_NOT_ABSOLUTE = "lark-cli 必须为绝对路径";
inline constexpr const char* LARK_CLI_NO_FOLDER = "无效 lark-cli 目录";
inline constexpr const char* NODE_MODULES_IS_LINK = "node_modules 不能为符号链接";
inline constexpr const char* NODE_MODULES_MISSING = "缺少 node_modules 目录";
inline constexpr const char* NO_TRUSTED_ENTRY = "未找到受信任的 lark-cli 可执行文件或 JS 入口";
inline constexpr const char* NODE_NOT_FOUND = "未找到 node，请先安装 Node.js";

// Reads one environment variable (nothing when it is not set).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, or what a test installed in its place.
EnvLookup process_env();
// Replaces the environment that process_env() reads (nullptr restores it).
void set_lark_cli_env_for_testing(const EnvLookup* env);

// The first `lark-cli` of the search, as built (folder joined with the name).
std::optional<std::filesystem::path> find_lark_cli(const EnvLookup& env = process_env());
// `lark-cli` in one folder; nothing for a folder that is not absolute.
std::optional<std::filesystem::path> find_cli_in_dir(const std::filesystem::path& folder);
// find_lark_cli, or LARK_CLI_NOT_FOUND.
Result<std::filesystem::path> require_lark_cli(const EnvLookup& env = process_env());

// What runs: the program and the arguments that precede the tool's own.
struct LarkCliCommand {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
};

Result<LarkCliCommand> build_lark_cli_command(const std::filesystem::path& tool, const EnvLookup& env = process_env());

// The canonical path of `candidate` when it is a regular file below `root`
// reached through no symbolic link and its canonical path lies inside
// `canonical_root`; else nothing.
std::optional<std::filesystem::path> contained_regular_file(const std::filesystem::path& root,
                                                            const std::filesystem::path& candidate,
                                                            const std::filesystem::path& canonical_root);

// Appends every string member of `object`, in member-name order.
void json_string_items(std::vector<std::string>& out, const nlohmann::json& object);

// A path as text for the user: invalid UTF-8 bytes become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace vantrel::feishu
