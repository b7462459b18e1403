// JianYing draft folders.
//
// Order of work: the arguments are checked first (nothing on disk yet); under
// the database lock the original is looked up as a managed file and opened;
// then, without the lock, the drafts root is resolved, the folder created
// exclusively, the original copied from the open descriptor (kernel-side
// copy) and the two documents written, content first. From the folder's
// creation on, any failure removes the folder with everything in it.
#include "jianying/draft_folder.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/file_name.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/managed_files.h"
#include "platform/files.h"

namespace vantrel::jianying {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<std::string_view, 5> DRAFT_VIDEO_EXTENSIONS = {"mp4", "mov", "m4v", "mkv", "webm"};


// Copies all of `in` (from offset 0) into `out`: copy_file_range where the
// file systems allow it, else sendfile, else plain reads and writes.
Result<void> copy_descriptor(int in, int out) {
  off_t in_off = 0;
  bool use_copy_range = true;
  bool use_sendfile = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = -1;
    if (use_copy_range) {
      n = ::copy_file_range(in, &in_off, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM)) {
        use_copy_range = false;
        continue;
      }
    } else if (use_sendfile) {
      n = ::sendfile(out, in, &in_off, 1 << 30);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        use_sendfile = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = ::pread(in, buffer.data(), buffer.size(), in_off);
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            return fail(platform::errno_error(errno));
          }
          done += w;
        }
        in_off += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::errno_error(errno));
    }
    if (n == 0) return {};
  }
}

// Writes `text` through a temporary sibling renamed onto `name`, so no reader
// ever sees a half-written document under that name.
Result<void> write_file_replacing(const fs::path& folder, std::string_view name, std::string_view text) {
  return platform::replace_file(folder / std::string(name), text, 0644);
}

// The path as JSON text; a path that is not valid UTF-8 cannot be written
// into a draft.
Result<std::string> path_text(const fs::path& path) {
  const std::string& text = path.native();
  if (!base::is_valid_utf8(text)) return fail("Draft path is not valid UTF-8");
  return text;
}

// A folder being built: removed with its contents unless released.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// The original video, opened while the lock was held.
struct Original {
  fs::path path;
  platform::FileDescriptor fd;
};

std::optional<Original> open_usable_original(db::DbGuard& guard, std::string_view asset_id) {
  auto path = db::asset_media_path(guard.conn(), asset_id, std::nullopt);
  if (!path) return std::nullopt;
  std::string name = path->filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  bool video = false;
  for (auto allowed : DRAFT_VIDEO_EXTENSIONS) video = video || ext == allowed;
  if (!video) return std::nullopt;
  // The checked path is canonical: no link at any component.
  auto file = platform::open_regular_file(*path, platform::LinkRule::NoneAnywhere);
  if (!file) return std::nullopt;
  return Original{*path, std::move(file->fd)};
}

// Steps after the folder exists; any failure here makes the caller remove it.
Result<void> fill_draft_folder(const fs::path& folder, std::optional<Original>& original, json& content,
                               json& meta, const fs::path& root, const std::string& final_name) {
  if (original) {
    fs::path media = folder / "media";
    if (::mkdir(media.c_str(), 0755) != 0) return fail(platform::errno_error(errno));
    fs::path name = original->path.filename();
    if (name.empty()) return fail("Invalid original");
    fs::path copy = media / name;
    platform::FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid()) return fail(platform::errno_error(errno));
    if (auto r = copy_descriptor(original->fd.get(), out.get()); !r) return r;
    json& videos = content["materials"]["videos"];
    if (!videos[0].is_object()) return fail("Invalid material");
    auto copy_text = path_text(copy);
    if (!copy_text) return fail(copy_text.error());
    videos[0]["path"] = *copy_text;
  }

  auto folder_text = path_text(folder);
  if (!folder_text) return fail(folder_text.error());
  auto root_text = path_text(root);
  if (!root_text) return fail(root_text.error());
  meta["draft_fold_path"] = *folder_text;
  meta["draft_root_path"] = *root_text;
  meta["draft_name"] = final_name;
  content["name"] = meta["draft_name"];

  auto content_text = base::dump_json(content, DRAFT_JSON_DEPTH + 1);
  if (!content_text) return fail(content_text.error());
  if (auto r = write_file_replacing(folder, "draft_content.json", *content_text); !r) return r;
  auto meta_text = base::dump_json(meta, DRAFT_JSON_DEPTH + 1);
  if (!meta_text) return fail(meta_text.error());
  return write_file_replacing(folder, "draft_meta_info.json", *meta_text);
}

}  // namespace

void remove_video_tracks(json& tracks) {
  if (!tracks.is_array()) return;
  json kept = json::array();
  for (auto& track : tracks) {
    if (track.is_object()) {
      auto it = track.find("type");
      if (it != track.end() && it->is_string() && it->get_ref<const std::string&>() == "video") continue;
    }
    kept.push_back(std::move(track));
  }
  tracks = std::move(kept);
}

bool is_valid_draft_folder_name(std::string_view name) {
  if (base::is_blank(name)) return false;
  if (name.front() == '.' || name.back() == ' ' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/\\*:?\"<>|") != std::string_view::npos) return false;
  if (!base::is_valid_utf8(name) || base::has_control(name)) return false;
  return !base::is_reserved_device_name(name);
}

Result<json> check_draft_json(const OpArgs& args, std::string_view key) {
  auto text = base::required_str_arg(args, key);
  if (!text) return fail(text.error());
  if (text->size() > DRAFT_JSON_LIMIT) return fail("草稿文件超过 10 MiB");
  auto value = base::parse_json(*text, DRAFT_JSON_DEPTH);
  if (!value) {
    // The reader's own description names the line and column.
    const AppError& error = value.error();
    return fail(error.cause() != nullptr ? *error.cause() : error);
  }
  if (!value->is_object()) return fail("草稿须为 JSON 对象");
  return std::move(*value);
}

Result<json> write_jianying_draft(db::AppState& state, const fs::path& drafts_root, const OpArgs& args) {
  auto folder_name = base::required_str_arg(args, "folderName");
  if (!folder_name) return fail(folder_name.error());
  if (!is_valid_draft_folder_name(*folder_name)) return fail(INVALID_DRAFT_FOLDER_NAME);
  auto content = check_draft_json(args, "contentJson");
  if (!content) return fail(content.error());
  auto meta = check_draft_json(args, "metaJson");
  if (!meta) return fail(meta.error());

  const json::json_pointer videos_ptr("/materials/videos");
  if (!content->contains(videos_ptr) || !content->at(videos_ptr).is_array()) return fail("videos");
  const json& videos = content->at(videos_ptr);
  if (videos.size() > 1) return fail("只支持单原片");

  std::optional<Original> original;
  if (videos.size() == 1) {
    auto asset_id = base::required_str_arg(args, "assetId");
    if (!asset_id) return fail(asset_id.error());
    {
      auto guard = db::lock_database(state);
      if (!guard) return fail(guard.error());
      original = open_usable_original(*guard, *asset_id);
    }
    if (!original) {
      auto tracks = content->find("tracks");
      if (tracks == content->end() || !tracks->is_array()) return fail("tracks");
      (*content)[videos_ptr] = json::array();
      remove_video_tracks(*tracks);
    }
  }
  bool has_video = original.has_value();

  std::error_code ec;
  fs::path root = fs::canonical(drafts_root, ec);
  if (ec) return fail(AppError(ec.message()));
  if (auto text = path_text(root); !text) return fail(text.error());

  std::string final_name;
  fs::path folder;
  for (int n = 1; n <= DRAFT_SUFFIX_LIMIT; ++n) {
    std::string candidate(*folder_name);
    if (n > 1) candidate += "-" + std::to_string(n);
    fs::path path = root / candidate;
    if (::mkdir(path.c_str(), 0755) == 0) {
      final_name = std::move(candidate);
      folder = std::move(path);
      break;
    }
    if (errno != EEXIST || n == DRAFT_SUFFIX_LIMIT) return fail(platform::errno_error(errno));
  }

  FolderGuard guard(folder);
  if (auto r = fill_draft_folder(folder, original, *content, *meta, root, final_name); !r) return fail(r.error());
  guard.release();

  std::string folder_text = folder.native();
  if (base::flag_arg(args, "reportMedia")) return json{{"hasVideo", has_video}, {"path", folder_text}};
  return json(folder_text);
}

}  // namespace vantrel::jianying
