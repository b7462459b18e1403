// The core library's operation handlers (see ops.h): small list and setting
// edits and the bodies of snapshot, search, detail, capture, versions, jobs
// and personas (stage 2, on the locked connection inside the dispatcher's
// transaction), and the stage-1 operations around folders, media files and
// pages: dialogs, revealing, saving copies and exports, opening links.
//
// Invariants: no dialog is shown while the database lock is held; a path
// taken from the database passes check_managed_file (through
// asset_media_path) before it is read or revealed; a saved file is written
// whole to a new file beside the destination and renamed over it.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/base64.h"
#include "base/file_name.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/cleanup.h"
#include "db/managed_files.h"
#include "db/settings.h"
#include "db/sql.h"
#include "build_config.h"
#include "db/orphans.h"
#include "library/capture_apply.h"
#include "library/detail.h"
#include "library/jobs.h"
#include "library/local_import.h"
#include "library/ops.h"
#include "library/personas.h"
#include "library/search.h"
#include "library/snapshot.h"
#include "platform/files.h"
#include "platform/shell.h"
#include "policy/external_links.h"

namespace vantrel::library {

namespace fs = std::filesystem;
using ops::path_reply_text;

namespace {

constexpr const char* INVALID_EXPORT_FILENAME = "Invalid export filename";
constexpr const char* CHOOSE_ANOTHER_DESTINATION = "Choose another destination";
constexpr const char* CACHE_FOLDER_NAME = "Vantrel-Media";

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
  // A device name cannot be opened on Windows, and exports are meant to travel.
  if (base::is_reserved_device_name(name)) return fail(INVALID_EXPORT_FILENAME);
  return name;
}

// ---------------------------------------------------------------------------
// Stage 2: bodies that take the locked connection and the arguments

Result<OpReply> snapshot_op(OpCall& call) {
  // The snapshot is assembled as JSON text and goes to the page as it is,
  // unless the page holds it already.
  SnapshotInputs inputs;
  inputs.port = call.state.bridge_port;
  inputs.cli_available = call.cli_available;
  // `since`: the tag of a reply the page holds and merges changes into; any
  // other value is no such reply, and the whole document is sent.
  std::string_view since = base::optional_str_arg(call.args, "since").value_or("");
  if (!is_snapshot_tag(since)) since = {};
  auto reply = snapshot_reply(call.conn, call.host, inputs, call.held_tag, since);
  if (!reply) return fail(reply.error());
  if (!reply->text) return OpReply::held_by_page(std::move(reply->tag));
  return OpReply::from_shared_json_text(std::move(reply->text), std::move(reply->tag));
}

Result<OpReply> detail_handler(OpCall& call) { return ops::reply_of(detail_op(call.conn, call.args)); }
Result<OpReply> search_handler(OpCall& call) { return ops::reply_of(search_op(call.conn, call.args)); }
Result<OpReply> apply_capture_op(OpCall& call) { return ops::reply_of(apply_capture(call.conn, call.args)); }
Result<OpReply> job_op(OpCall& call) { return ops::reply_of(upsert_job(call.conn, call.args)); }
Result<OpReply> save_version_op(OpCall& call) { return ops::reply_of(save_version(call.conn, call.args)); }
Result<OpReply> save_persona_op(OpCall& call) { return ops::reply_of(save_persona(call.conn, call.args)); }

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
  auto current = db::media_cache_dir(call.state);
  if (!current) return fail(current.error());
  return OpReply(path_reply_text(*current));
}

Result<OpReply> open_cache_op(OpCall& call) {
  auto folder = db::media_cache_dir(call.state);
  if (!folder) return fail(folder.error());
  if (auto r = platform::open_folder_in_explorer(*folder); !r) return fail(r.error());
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
  if (::stat(source.c_str(), &src) != 0) return fail(platform::errno_error(errno));
  if (::stat((*destination)->c_str(), &dst) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    return fail(CHOOSE_ANOTHER_DESTINATION);
  }
  if (auto r = platform::replace_file_with_copy(source, **destination); !r) return fail(r.error());
  return OpReply(path_reply_text(**destination));
}

Result<OpReply> save_export_op(OpCall& call) {
  auto destination = ask_destination(call, std::nullopt);
  if (!destination) return fail(destination.error());
  if (!*destination) return OpReply();
  // Read only now: the page learns of a missing or malformed body after the
  // user chose where it goes, and nothing is written then.
  auto text = base::required_str_arg(call.args, "base64");
  if (!text) return fail(text.error());
  auto bytes = base::base64_decode_strict(*text);
  if (!bytes) return fail(bytes.error());
  std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto r = platform::replace_file(**destination, view); !r) return fail(r.error());
  return OpReply(path_reply_text(**destination));
}

Result<OpReply> import_op(OpCall& call) { return ops::reply_of(import_local_file(call.state, call.host)); }

// ---------------------------------------------------------------------------
// Stage 1: platform pages in the default browser. Every link goes through
// open_external_link, whose allow-list is the last word on what may be
// opened; the checks here only keep the link's own parts well formed.

Result<OpReply> open_original_page_op(OpCall& call) {
  // The lock is held while the browser is being started; the launcher only
  // hands the link off, so this is short.
  auto guard = ops::lock(call);
  if (!guard) return fail(guard.error());
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto link = db::public_work_url(guard->conn(), *asset_id);
  if (!link) return fail(link.error());
  return ops::reply_of(policy::open_external_link(*link));
}

namespace {

// True when any byte is not an ASCII letter, digit, "_" or "-" (false for "").
bool contains_unsafe_id_char(std::string_view text) {
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

}  // namespace

Result<OpReply> open_creator_profile_op(OpCall& call) {
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  auto author_id = base::required_str_arg(call.args, "authorId");
  if (!author_id) return fail(author_id.error());
  if (author_id->size() < 3 || author_id->size() > 128 || contains_unsafe_id_char(*author_id)) {
    return fail("无效博主主页标识");
  }
  std::string link;
  if (*platform == "douyin") {
    link = std::string(build::DOUYIN_WEB_ORIGIN) + "/user/" + std::string(*author_id);
  } else if (*platform == "xiaohongshu") {
    link = std::string(build::XIAOHONGSHU_WEB_ORIGIN) + "/user/profile/" + std::string(*author_id);
  } else {
    return fail("当前平台暂不支持直开主页");
  }
  return ops::reply_of(policy::open_external_link(link));
}

}  // namespace vantrel::library
