// lark-cli locator. Link checks use lstat on each path component below the
// modules root; canonical paths come from realpath. Nothing is cached: a tool
// installed or removed is seen at the next call.
#include "feishu/locator.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/ascii.h"
#include "base/json.h"
#include "base/unicode.h"

namespace vantrel::feishu {

namespace fs = std::filesystem;

namespace {

// Not owned: a test must keep its EnvLookup alive until it installs another or nullptr.
std::atomic<const EnvLookup*> g_test_env{nullptr};

// A variable that is set but empty gives an empty string, not nothing. find_lark_cli relies on the
// difference for HOME.
std::optional<std::string> real_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The home folder from the password database.
std::optional<std::string> passwd_home() {
  // sysconf gives -1 when the system names no size; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. The
  // folder is copied out because pw_dir points into `buf`.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// Keeps empty entries, so callers must deal with them: "a::b" gives "a", "", "b", and "a:" gives
// "a", "". An empty list gives one empty entry.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Regular file through links that we may execute.
bool is_executable_file(const fs::path& path) {
  // stat follows links, so a link to a program passes. The regular-file test is needed because
  // folders usually carry the execute bit too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<struct stat> own_metadata(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Fails when a component does not exist. errno is left as realpath set it, and
// build_lark_cli_command reads it right after a failed call.
std::optional<fs::path> canonical_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return fs::path(buf);
}

// Path components without "." and empty ones.
std::vector<fs::path> components(const fs::path& path) {
  // "/a/./b/" becomes "/", "a", "b". A ".." is kept on purpose, so that contained_regular_file can
  // see and refuse it.
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Compares whole components, not text, so "/x/lib2" does not count as lying inside "/x/lib". Two
// equal lists do match.
bool begins_with_components(const std::vector<fs::path>& whole, const std::vector<fs::path>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

bool is_plain_folder(const fs::path& path) {
  auto st = own_metadata(path);
  return st && !S_ISLNK(st->st_mode) && S_ISDIR(st->st_mode);
}

// "package.json" read whole when it is at most PACKAGE_JSON_LIMIT bytes.
std::optional<nlohmann::json> read_package_json(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO; fstat on the open
  // descriptor then refuses whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::array<char, 65536> buf;
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // Checked after each piece, so an oversized file stops the loop early instead of being read to
    // its end. A file of exactly PACKAGE_JSON_LIMIT bytes is accepted.
    if (text.size() > PACKAGE_JSON_LIMIT) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  auto parsed = base::parse_json(text, 64);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Lists entries in the order they are tried, unchecked: acceptable_entry and
// contained_regular_file do the checking. With bin {"a": "x.js", "lark-cli": "run.js"} and main
// "m.js" the list is run.js, x.js, run.js, m.js, then the fixed names. The repeat is harmless, as
// it just fails the same checks again. Without a readable manifest only the fixed names remain.
std::vector<std::string> entry_candidates(const fs::path& package) {
  std::vector<std::string> out;
  if (auto manifest = read_package_json(package / "package.json")) {
    auto bin = manifest->find("bin");
    if (bin != manifest->end() && bin->is_string()) {
      out.push_back(bin->get<std::string>());
    } else if (bin != manifest->end() && bin->is_object()) {
      auto own = bin->find("lark-cli");
      if (own != bin->end() && own->is_string()) out.push_back(own->get<std::string>());
      json_string_items(out, *bin);
    }
    auto main = manifest->find("main");
    if (main != manifest->end() && main->is_string()) out.push_back(main->get<std::string>());
  }
  for (const char* fallback : {"scripts/run.js", "bin/lark-cli.js", "dist/cli.js", "dist/index.js", "index.js"}) {
    out.emplace_back(fallback);
  }
  return out;
}

bool has_script_extension(const fs::path& name) {
  const std::string text = name.filename().string();
  const std::size_t dot = text.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".js" is refused, while "cli.JS" and
  // "cli.test.mjs" pass.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = text.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return false;
  const std::string lower = base::ascii_lower(ext);
  return lower == "js" || lower == "mjs" || lower == "cjs";
}

// A trimmed candidate that is a relative path of plain names with a script
// extension.
std::optional<fs::path> acceptable_entry(std::string_view raw) {
  std::string_view text = base::trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  fs::path path{std::string(text)};
  if (path.is_absolute() || path.has_root_path()) return std::nullopt;
  // Any ".." is refused, even one that would stay inside the package, as in "a/../b.js". A "."
  // part, as in "./dist/cli.js", is let through and dropped later by components().
  for (const fs::path& part : path) {
    if (part == "..") return std::nullopt;
  }
  if (!has_script_extension(path)) return std::nullopt;
  return path;
}

// The folder that holds the tool comes first, so a Node.js installed next to lark-cli is preferred
// over another on PATH. An empty PATH entry yields the relative path "node", which the is_absolute
// test skips.
Result<fs::path> find_node(const fs::path& beside, const EnvLookup& env) {
  std::vector<fs::path> places{beside / "node"};
  if (auto path = env("PATH")) {
    for (const std::string& dir : split_path_list(*path)) places.push_back(fs::path(dir) / "node");
  }
  places.emplace_back("/usr/local/bin/node");
  places.emplace_back("/usr/bin/node");
  for (const fs::path& place : places) {
    if (place.is_absolute() && is_executable_file(place)) return place;
  }
  return fail(NODE_NOT_FOUND);
}

}  // namespace

EnvLookup process_env() {
  // The test environment is looked up at each call, not when the lookup is made, so an EnvLookup
  // obtained earlier also sees one installed later.
  return [](const std::string& name) -> std::optional<std::string> {
    if (const EnvLookup* installed = g_test_env.load(std::memory_order_acquire)) return (*installed)(name);
    return real_getenv(name);
  };
}

void set_lark_cli_env_for_testing(const EnvLookup* env) { g_test_env.store(env, std::memory_order_release); }

std::optional<fs::path> find_cli_in_dir(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  // The path is returned as joined, not resolved: build_lark_cli_command derives the modules
  // folder from the place of the link, not from its target.
  fs::path candidate = folder / LARK_CLI_NAME;
  if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_lark_cli(const EnvLookup& env) {
  if (auto path = env("PATH")) {
    for (const std::string& dir : split_path_list(*path)) {
      // By shell convention an empty PATH entry means the current folder, which is not searched
      // here.
      if (dir.empty()) continue;
      if (auto found = find_cli_in_dir(dir)) return found;
    }
  }
  std::optional<std::string> home = env("HOME");
  // The password database is asked only when HOME is unset. HOME set to an empty string skips both
  // home folders.
  if (!home) home = passwd_home();
  if (home && !home->empty()) {
    for (const char* sub : {".local/bin", ".npm-global/bin"}) {
      if (auto found = find_cli_in_dir(fs::path(*home) / sub)) return found;
    }
  }
  return std::nullopt;
}

Result<fs::path> require_lark_cli(const EnvLookup& env) {
  if (auto found = find_lark_cli(env)) return std::move(*found);
  return fail(LARK_CLI_NOT_FOUND);
}

Result<LarkCliCommand> build_lark_cli_command(const fs::path& tool, const EnvLookup& env) {
  auto target = canonical_path(tool);
  // A target that does not resolve, or has no script extension, runs as the given path with no
  // leading arguments. The checks below apply to script targets alone.
  if (!target || !has_script_extension(*target)) return LarkCliCommand{tool, {}};

  // An npm link to a JavaScript file: run the package's own code only.
  if (!tool.is_absolute()) return fail(LARK_CLI_NOT_ABSOLUTE);
  const fs::path folder = tool.parent_path();
  if (folder.empty() || folder == tool.root_path() || !folder.has_parent_path()) return fail(LARK_CLI_NO_FOLDER);
  // For "/usr/local/bin/lark-cli" the folder is "/usr/local/bin" and the modules root
  // "/usr/local/lib/node_modules". A tool directly under "/" has no such layout and was refused
  // above.
  const fs::path modules = folder.parent_path() / "lib" / "node_modules";
  struct stat st {};
  // lstat, not stat, so that a modules root which is itself a link shows up as one and is refused
  // below.
  if (::lstat(modules.c_str(), &st) != 0) {
    return fail(modules.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISLNK(st.st_mode)) return fail(NODE_MODULES_IS_LINK);
  auto canonical_root = canonical_path(modules);
  if (!canonical_root) {
    return fail(AppError(std::error_code(errno, std::generic_category()).message()).context(NODE_MODULES_MISSING));
  }

  static constexpr std::array<std::pair<const char*, const char*>, 2> LARK_CLI_PACKAGES = {
      std::pair{"@larksuite", "cli"}, std::pair{"@larksuiteoapi", "lark-cli"}};
  for (const auto& [scope, name] : LARK_CLI_PACKAGES) {
    const fs::path scope_dir = modules / scope;
    const fs::path package = scope_dir / name;
    // Both levels of a scoped package must be real folders. A missing or linked one moves on to
    // the next package instead of ending the search.
    if (!is_plain_folder(scope_dir) || !is_plain_folder(package)) continue;
    // The package's own program is preferred because it needs no Node.js. contained_regular_file
    // does not look at permissions, hence the separate execute test.
    if (auto own = contained_regular_file(modules, package / "bin" / LARK_CLI_NAME, *canonical_root);
        own && ::access(own->c_str(), X_OK) == 0) {
      return LarkCliCommand{*own, {}};
    }
    for (const std::string& raw : entry_candidates(package)) {
      auto relative = acceptable_entry(raw);
      if (!relative) continue;
      if (auto entry = contained_regular_file(modules, package / *relative, *canonical_root)) {
        // Node.js is looked for only once an entry qualifies, so NODE_NOT_FOUND means that just
        // the interpreter is missing. It ends the search, since another entry would need Node.js
        // as well.
        auto node = find_node(folder, env);
        if (!node) return fail(node.error());
        return LarkCliCommand{*node, {entry->string()}};
      }
    }
  }
  return fail(NO_TRUSTED_ENTRY);
}

std::optional<fs::path> contained_regular_file(const fs::path& root, const fs::path& candidate,
                                               const fs::path& canonical_root) {
  if (!candidate.is_absolute()) return std::nullopt;
  const auto root_parts = components(root);
  const auto parts = components(candidate);
  // The candidate must lie strictly below the root; the root itself is refused.
  if (!begins_with_components(parts, root_parts) || parts.size() == root_parts.size()) return std::nullopt;
  fs::path walked = root;
  // Checks each level below the root. With root "/p/lib/node_modules" (4 components) and candidate
  // "/p/lib/node_modules/@larksuite/cli/bin/lark-cli" (8), indexes 4 to 7 are visited, none may be
  // a link, and only index 7 must be a regular file.
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
    walked /= parts[i];
    auto st = own_metadata(walked);
    if (!st || S_ISLNK(st->st_mode)) return std::nullopt;
    if (i + 1 == parts.size() && !S_ISREG(st->st_mode)) return std::nullopt;
  }
  // Folders above the root may be links, so the resolved path is compared with the resolved root,
  // not with `root` as written.
  auto canonical = canonical_path(candidate);
  if (!canonical) return std::nullopt;
  if (!begins_with_components(components(*canonical), components(canonical_root))) return std::nullopt;
  return canonical;
}

void json_string_items(std::vector<std::string>& out, const nlohmann::json& object) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    if (value.is_string()) out.push_back(value.get<std::string>());
  }
}

std::string path_display_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // The loop ends only if next_code_point moves `pos` forward for an invalid byte too.
    if (auto cp = base::next_code_point(bytes, pos)) {
      base::append_utf8(out, *cp);
    } else {
      base::append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

}  // namespace vantrel::feishu
