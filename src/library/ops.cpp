// The general operations that the dispatcher handles itself: small list and
// setting edits (stage 2, on the locked connection inside the dispatcher's
// transaction), and the stage-1 operations around folders and media files:
// dialogs, revealing, saving copies and exports.
//
// Invariants: no dialog is shown while the database lock is held; a path
// taken from the database passes check_managed_file (through
// asset_media_path) before it is read or revealed; a saved file is written
// whole to a new file beside the destination and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/cleanup.h"
#include "db/managed_files.h"
#include "db/settings.h"
#include "db/sql.h"
#include "main/command_layer.h"
#include "main/op_handlers.h"
#include "platform/shell.h"

namespace vantrel::main {

namespace fs = std::filesystem;

namespace {

constexpr const char* INVALID_EXPORT_FILENAME = "Invalid export filename";
constexpr const char* CHOOSE_ANOTHER_DESTINATION = "Choose another destination";
constexpr const char* CACHE_FOLDER_NAME = "Vantrel-Media";

AppError os_error(int err) { return AppError(std::error_code(err, std::generic_category()).message()); }

AppError fs_error(const std::error_code& ec) { return AppError(ec.message()); }

// Characters never allowed in a proposed export name.
bool is_forbidden_name_char(char32_t cp) {
  if (base::is_control(cp)) return true;
  switch (cp) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return false;
  }
}

// Device names that Windows reserves; a file so named cannot be opened there,
// and exports are meant to travel.
bool is_reserved_device_name(std::string_view upper) {
  static constexpr std::array<std::string_view, 4> fixed = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : fixed) {
    if (upper == name) return true;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9') {
    return true;
  }
  return false;
}

// Splits a file name at its last dot the way the original's name is read:
// "a.b.c" -> ("a.b", "c"), "a." -> ("a", ""), ".env" -> (".env", none),
// "." and ".." have no stem.
struct NameParts {
  std::optional<std::string> stem;
  std::optional<std::string> extension;
};
NameParts split_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// A hidden sibling of `destination` that nobody else uses (the name stays
// short whatever the destination's length).
fs::path temp_sibling(const fs::path& destination) {
  return destination.parent_path() / (".vantrel-" + base::new_uuid_text() + ".part");
}

// Creates the new file exclusively, runs `fill` on it, syncs it and renames it
// over the destination. The new file is removed on any failure.
template <class Fill>
Result<void> replace_through_temp(const fs::path& destination, Fill&& fill) {
  const fs::path temp = temp_sibling(destination);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(os_error(errno));
  db::TempFileGuard guard(temp);
  Result<void> filled = fill(fd);
  if (filled && ::fsync(fd) != 0) filled = fail(os_error(errno));
  if (::close(fd) != 0 && filled) filled = fail(os_error(errno));
  if (!filled) return filled;
  if (::rename(temp.c_str(), destination.c_str()) != 0) return fail(os_error(errno));
  guard.take();
  return {};
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The dialog half of saveOriginal and saveExport: the final name and the
// chosen destination (nothing when cancelled).
Result<std::optional<fs::path>> ask_destination(OpCall& call, const std::optional<fs::path>& source) {
  auto name = export_file_name(base::optional_str_arg(call.args, "filename"), source);
  if (!name) return fail(name.error());
  return call.host.save_file(*name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

Result<std::vector<std::uint8_t>> decode_base64_arg(const OpArgs& args) {
  auto text = base::required_str_arg(args, "base64");
  if (!text) return fail(text.error());
  return base::base64_decode_strict(*text);
}

bool contains_unsafe_id_char(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

std::optional<fs::path> first_asset_media_path(sqlite3* conn, std::string_view asset_id) {
  auto path = db::asset_media_path(conn, asset_id, std::nullopt);
  if (!path) return std::nullopt;
  return *path;
}

bool reveal_owned_path(const fs::path& path) { return platform::reveal_in_explorer(path).has_value(); }

std::string path_reply_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto cp = base::next_code_point(raw, pos);
    base::append_utf8(out, cp.value_or(U'\uFFFD'));
  }
  return out;
}

Result<std::string> export_file_name(std::optional<std::string_view> filename, const std::optional<fs::path>& source) {
  std::string proposed;
  if (filename && !filename->empty()) {
    proposed = std::string(*filename);
  } else if (source && base::is_valid_utf8(source->filename().native())) {
    proposed = source->filename().native();
  } else {
    proposed = "export.zip";
  }

  std::size_t pos = 0;
  while (pos < proposed.size()) {
    auto cp = base::next_code_point(proposed, pos);
    // Invalid bytes cannot come from JSON text; refuse them all the same.
    if (!cp || is_forbidden_name_char(*cp)) return fail(INVALID_EXPORT_FILENAME);
  }

  std::string name = proposed;
  if (source) {
    // The saved copy keeps the original's type whatever name was asked for.
    NameParts wanted = split_name(proposed);
    NameParts original = split_name(source->filename().native());
    std::string stem = wanted.stem && !wanted.stem->empty() ? *wanted.stem : "original";
    std::string ext = original.extension && !original.extension->empty() ? *original.extension : "bin";
    name = stem + "." + ext;
  }

  if (name.empty() || name == "." || name == ".." || name.front() == '.' || name.back() == ' ' ||
      name.back() == '.') {
    return fail(INVALID_EXPORT_FILENAME);
  }
  std::string device = name.substr(0, name.find('.'));
  for (char& c : device) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (is_reserved_device_name(device)) return fail(INVALID_EXPORT_FILENAME);
  return name;
}

Result<void> write_file_replacing(const fs::path& destination, std::string_view bytes) {
  return replace_through_temp(destination, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

Result<void> copy_file_replacing(const fs::path& source, const fs::path& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno));
  auto result = replace_through_temp(destination, [&](int out) -> Result<void> {
    std::array<char, 65536> buf;
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0) return {};
      if (auto w = write_all(out, buf.data(), static_cast<std::size_t>(n)); !w) return w;
    }
  });
  ::close(in);
  return result;
}

// ---------------------------------------------------------------------------
// Stage 2: list and setting edits

Result<OpReply> glossary_op(OpCall& call) {
  auto wrong = base::required_str_arg(call.args, "wrong");
  if (!wrong) return fail(wrong.error());
  auto right = base::required_str_arg(call.args, "right");
  if (!right) return fail(right.error());
  if (base::is_blank(*wrong) || base::is_blank(*right)) return fail("Empty glossary entry");
  // Both texts are stored as sent; only the first variant identifies a term.
  auto variants = base::dump_json(nlohmann::json::array({std::string(*wrong)}));
  if (!variants) return fail(variants.error());
  if (auto r = db::execute(call.conn, "DELETE FROM glossary_terms WHERE wrong_variants_json->>0=?", *wrong); !r) {
    return fail(r.error());
  }
  auto inserted = db::insert_glossary_term(call.conn, base::new_uuid_text(), *variants, *right, base::now_rfc3339());
  if (!inserted) return fail(inserted.error());
  return OpReply();
}

Result<OpReply> save_analysis_op(OpCall& call) {
  std::string id = base::new_uuid_text();
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto kind = base::required_str_arg(call.args, "kind");
  if (!kind) return fail(kind.error());
  auto content = base::required_str_arg(call.args, "content");
  if (!content) return fail(content.error());
  // The table's CHECK and foreign key refuse an unknown kind or asset.
  auto r = db::execute(call.conn, "INSERT INTO asset_analyses VALUES(?,?,?,?,?)", id, *asset_id, *kind, *content,
                       base::now_rfc3339());
  if (!r) return fail(r.error());
  return OpReply();
}

Result<OpReply> delete_persona_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  if (auto r = db::execute(call.conn, "DELETE FROM brand_personas WHERE id=?", *id); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> unbind_creator_account_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  if (auto r = db::execute(call.conn, "DELETE FROM creator_accounts WHERE id=?", *id); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> auto_delete_op(OpCall& call) {
  auto enabled = base::required_bool_arg(call.args, "enabled");
  if (!enabled) return fail(enabled.error());
  if (auto r = db::put_setting(call.conn, "autoDelete", *enabled ? "true" : "false"); !r) return fail(r.error());
  return OpReply();
}

// ---------------------------------------------------------------------------
// Stage 1: folders

Result<OpReply> cache_pick_op(OpCall& call) {
  if (auto chosen = call.host.pick_folder()) {
    auto guard = db::lock_database(call.state);
    if (!guard) return fail(guard.error());
    if (auto r = db::set_cache_root(guard->conn(), *chosen / CACHE_FOLDER_NAME); !r) return fail(r.error());
  }
  auto current = media_cache_dir(call.state);
  if (!current) return fail(current.error());
  return OpReply(path_reply_text(*current));
}

Result<OpReply> open_cache_op(OpCall& call) {
  auto folder = media_cache_dir(call.state);
  if (!folder) return fail(folder.error());
  if (auto r = platform::open_folder_in_explorer(*folder); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> open_hot_folder_op(OpCall& call) {
  std::optional<std::string> stored;
  {
    auto guard = db::lock_database(call.state);
    if (!guard) return fail(guard.error());
    auto value = db::get_setting(guard->conn(), "hotFolder");
    if (!value) return fail(value.error());
    stored = std::move(*value);
  }
  if (!stored) return fail("尚未设置热目录");
  // The folder's own entry, not what a link points at: a link where the hot
  // folder was is not the folder the user chose.
  std::error_code ec;
  auto status = fs::symlink_status(*stored, ec);
  if (ec) return fail(fs_error(ec));
  if (!fs::is_directory(status)) return fail("热目录不可用，请重新选择");
  if (auto r = platform::open_folder_in_explorer(*stored); !r) return fail(r.error());
  return OpReply();
}

// ---------------------------------------------------------------------------
// Stage 1: media files

Result<OpReply> delete_asset_op(OpCall& call) {
  auto guard = db::lock_database(call.state);
  if (!guard) return fail(guard.error());
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  if (auto r = db::delete_asset(guard->conn(), *asset_id); !r) return fail(r.error());
  return OpReply();
}

// The managed original named by the call's assetId and index, found under
// the lock, which is released before anything slow (a dialog, a launcher).
Result<fs::path> original_of_call(OpCall& call) {
  auto guard = db::lock_database(call.state);
  if (!guard) return fail(guard.error());
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  return db::asset_media_path(guard->conn(), *asset_id, base::index_arg(call.args, "index"));
}

Result<OpReply> reveal_original_op(OpCall& call) {
  auto found = original_of_call(call);
  if (!found) return fail(found.error());
  const fs::path path = std::move(*found);
  if (auto r = platform::reveal_in_explorer(path); !r) return fail(r.error());
  return OpReply(path_reply_text(path));
}

Result<OpReply> save_original_op(OpCall& call) {
  auto found = original_of_call(call);
  if (!found) return fail(found.error());
  const fs::path source = std::move(*found);
  auto destination = ask_destination(call, source);
  if (!destination) return fail(destination.error());
  if (!*destination) return OpReply();

  // The same file is recognised by device and inode, whatever path leads to
  // it (a hard link or a symbolic link to the original included): copying a
  // file onto itself would destroy it.
  struct stat src {};
  struct stat dst {};
  if (::stat(source.c_str(), &src) != 0) return fail(os_error(errno));
  if (::stat((*destination)->c_str(), &dst) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    return fail(CHOOSE_ANOTHER_DESTINATION);
  }
  if (auto r = copy_file_replacing(source, **destination); !r) return fail(r.error());
  return OpReply(path_reply_text(**destination));
}

Result<OpReply> save_export_op(OpCall& call) {
  auto destination = ask_destination(call, std::nullopt);
  if (!destination) return fail(destination.error());
  if (!*destination) return OpReply();
  // Read only now: the page learns of a missing or malformed body after the
  // user chose where it goes, and nothing is written then.
  auto bytes = decode_base64_arg(call.args);
  if (!bytes) return fail(bytes.error());
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto r = write_file_replacing(**destination, view); !r) return fail(r.error());
  return OpReply(path_reply_text(**destination));
}

}  // namespace vantrel::main
