// download_to_cache and ensure_media_cached. The database lock is taken only
// for reads, the existence checks and the recording transaction; downloads
// and conversions run unlocked. Every new file is held by a TempFileGuard
// from the moment it has a name until the transaction that records it has
// committed, so any failure on the way deletes it.
#include "cdn/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/unicode.h"
#include "base/uuid.h"
#include "cdn/candidates.h"
#include "cdn/sniff.h"
#include "db/settings.h"
#include "db/sql.h"
#include "db/settings.h"
#include "media/ffmpeg.h"
#include "trust/rules.h"

namespace vantrel::cdn {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SQL_LOAD_ASSET_DOCUMENT = "SELECT doc FROM asset_documents WHERE id=?";
constexpr std::string_view SQL_CACHED_COVER_PATH = "SELECT path FROM cached_covers WHERE asset_id=?";
constexpr std::string_view SQL_MEDIA_PATH = "SELECT path FROM media WHERE platform=? AND work_id=? AND idx=?";

Result<std::string> doc_text(const nlohmann::json& doc, std::string_view key) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return fail("Missing " + std::string(key));
}

// How a failed link attempt bears on the whole call.
enum class FailureKind { NextLink, Conversion, EndCall };

FailureKind classify(const AppError& e, AppError& end_error) {
  const std::string& m = e.message();
  if (m == media::MEDIA_WORKERS_BUSY) {
    end_error = e.context(MEDIA_BUSY);
    return FailureKind::EndCall;
  }
  if (m == media::FFMPEG_START_FAILED) {
    end_error = e.context(FFMPEG_UNAVAILABLE);
    return FailureKind::EndCall;
  }
  if (m == CACHE_NOT_WRITABLE || m == NO_CA_BUNDLE || m == db::CACHE_UNAVAILABLE || m == db::DATABASE_UNAVAILABLE) {
    end_error = e;
    return FailureKind::EndCall;
  }
  if (m == media::MEDIA_CONVERSION_FAILED || m == media::FFMPEG_TIMED_OUT) return FailureKind::Conversion;
  return FailureKind::NextLink;
}

bool is_utf8_path(const fs::path& p) { return base::is_valid_utf8(p.native()); }

// Moves a finished work file to its managed name, synced so that the row
// about to name it never points at a short file; the result is guarded until
// that row commits.
Result<db::TempFileGuard> publish(db::TempFileGuard& work, const fs::path& target) {
  if (int err = db::publish_temp_file_errno(work.path(), target); err != 0) {
    std::error_code ec;
    if (!fs::exists(work.path(), ec)) db::TempFileGuard renamed(target);  // moved, then the folder sync failed
    return fail(cache_write_error("Cannot move download into the cache", err));
  }
  work.take();
  return db::TempFileGuard(target);
}

}  // namespace

std::vector<std::string> rule_media_hosts(sqlite3* conn) {
  std::vector<std::string> out;
  auto rules = trust::active_capture_rules(conn);
  if (!rules || !rules->is_object()) return out;
  auto platforms = rules->find("platforms");
  if (platforms == rules->end() || !(platforms->is_object() || platforms->is_array())) return out;
  for (const auto& entry : *platforms) {
    if (!entry.is_object()) continue;
    auto hosts = entry.find("mediaHosts");
    if (hosts == entry.end() || !hosts->is_array()) continue;
    for (const auto& h : *hosts) {
      if (h.is_string()) out.push_back(h.get<std::string>());
    }
  }
  return out;
}

Result<nlohmann::json> load_asset_document(sqlite3* conn, std::string_view asset_id) {
  return db::query_one(conn, SQL_LOAD_ASSET_DOCUMENT, [](const db::Statement& s) { return s.column_json(0); },
                       asset_id);
}

Result<std::optional<fs::path>> existing_media_path(sqlite3* conn, const nlohmann::json& doc, std::int64_t index) {
  Result<std::optional<std::string>> row;
  if (index < 0) {
    auto id = doc_text(doc, "id");
    if (!id) return fail(id.error());
    row = db::query_optional_text(conn, SQL_CACHED_COVER_PATH, *id);
  } else {
    auto platform = doc_text(doc, "platform");
    if (!platform) return fail(platform.error());
    auto work_id = doc_text(doc, "workId");
    if (!work_id) return fail(work_id.error());
    row = db::query_optional_text(conn, SQL_MEDIA_PATH, *platform, *work_id, index);
  }
  if (!row) return fail(row.error());
  if (!*row) return std::optional<fs::path>();
  // A recorded file that is gone or no longer a managed file counts as absent.
  auto checked = db::check_managed_file(conn, fs::path(**row));
  if (!checked) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*checked));
}

Result<db::TempFileGuard> download_to_cache(db::AppState& state, std::string_view url_text, bool expect_image,
                                            std::uint64_t limit, bool cover, std::span<const std::string> media_hosts,
                                            const FetchConfig& config) {
  auto cache_dir = db::media_cache_dir(state);
  if (!cache_dir) return fail(cache_dir.error());
  fs::path cache = std::move(*cache_dir);

  // The work file is made before any network use, so an unwritable cache is
  // reported as such and not blamed on the link.
  db::TempFileGuard part(cache / (base::new_uuid_text() + ".part"));
  {
    const int fd = ::open(part.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      const int e = errno;
      part.take();  // nothing was created
      return fail(AppError("Cannot create download file: " + std::system_category().message(e))
                      .context(CACHE_NOT_WRITABLE));
    }
    ::close(fd);
  }

  std::string url(url_text);
  if (url.starts_with("http://")) url = "https://" + url.substr(7);

  if (auto r = download_media_body(url, part.path(), limit, cover, media_hosts, config); !r) return fail(r.error());

  auto kind = sniff_media_file(part.path());
  if (!kind) return fail(kind.error());

  std::string_view target;
  bool convert = false;
  if (*kind == "mp4" && cover) {
    target = "jpg";
    convert = true;
  } else if (*kind == "jpg" || *kind == "png" || *kind == "webp") {
    if (!expect_image) return fail(MEDIA_KIND_MISMATCH);
    target = *kind;
  } else if (*kind == "avif") {
    if (!expect_image) return fail(MEDIA_KIND_MISMATCH);
    target = "jpg";
    convert = true;
  } else {  // "mp3", or "mp4" for an original
    if (expect_image) return fail(MEDIA_KIND_MISMATCH);
    target = *kind;
  }

  auto final_path = db::new_managed_file_path(cache, target);
  if (!final_path) return fail(final_path.error());

  if (convert) {
    // The picture is written under a temporary name of its own and moved to
    // its managed name only once it is whole.
    db::TempFileGuard picture(db::temp_path_for(*final_path));
    if (!is_utf8_path(part.path()) || !is_utf8_path(picture.path())) return fail(INVALID_LOCAL_PATH);
    // "-update 1" makes the image muxer take the output name literally: a
    // "%" in the cache folder's path would otherwise be read as a pattern.
    // The name ends in ".part", so the muxer and the encoder are named.
    std::vector<std::string> args = media::ffmpeg_input(part.path());
    args.insert(args.end(), {"-frames:v", "1", "-update", "1", "-f", "image2", "-c:v", "mjpeg", picture.path().string()});
    auto run = media::run_ffmpeg(state.ffmpeg_path, args, IMAGE_CONVERT_TIMEOUT_SECS);
    if (!run) return fail(run.error());
    struct stat st {};
    if (::lstat(picture.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(media::MEDIA_CONVERSION_FAILED);
    if (std::uint64_t(st.st_size) > (cover ? COVER_IMAGE_LIMIT : limit)) return fail(IMAGE_TOO_LARGE);
    return publish(picture, *final_path);
  }
  return publish(part, *final_path);
}

Result<nlohmann::json> ensure_media_cached_with(db::AppState& state, std::string_view asset_id, bool cover,
                                                const FetchConfig& config) {
  nlohmann::json doc;
  std::vector<std::string> hosts;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto loaded = load_asset_document(guard->conn(), asset_id);
    if (!loaded) return fail(loaded.error());
    doc = std::move(*loaded);
    hosts = rule_media_hosts(guard->conn());
  }

  const bool image_note = doc.is_object() && doc.value("contentType", nlohmann::json()) == "image_note";
  auto groups = build_candidate_groups(doc, cover);
  if (!groups) return fail(groups.error());
  if (groups->empty()) return fail(LINK_UNAVAILABLE);

  std::string cover_url;
  if (doc.is_object() && doc.contains("coverUrl") && doc["coverUrl"].is_string()) cover_url = doc["coverUrl"];

  std::vector<std::pair<std::int64_t, db::TempFileGuard>> downloaded;
  for (const auto& group : *groups) {
    {
      auto guard = db::lock_database(state);
      if (!guard) return fail(guard.error());
      auto existing = existing_media_path(guard->conn(), doc, group.index);
      if (!existing) return fail(existing.error());
      if (*existing) {
        if (cover) return nlohmann::json(existing->value().string());
        continue;
      }
    }

    std::optional<db::TempFileGuard> got;
    bool conversion_failed = false;
    for (const auto& link : group.urls) {
      Result<db::TempFileGuard> attempt = fail("");
      if (cover && !image_note) {
        if (link.url != cover_url) {
          // A cover from a video link: its first frame from the first
          // COVER_PROBE_LIMIT bytes is usually enough.
          attempt = download_to_cache(state, link.url, true, COVER_PROBE_LIMIT, true, hosts, config);
        }
        if (!attempt) attempt = download_to_cache(state, link.url, true, COVER_IMAGE_LIMIT, true, hosts, config);
      } else if (cover) {
        attempt = download_to_cache(state, link.url, true, COVER_IMAGE_LIMIT, true, hosts, config);
      } else {
        attempt = download_to_cache(state, link.url, image_note, MEDIA_FILE_LIMIT, false, hosts, config);
      }
      if (attempt) {
        got = std::move(*attempt);
        break;
      }
      AppError end_error;
      switch (classify(attempt.error(), end_error)) {
        case FailureKind::EndCall: return fail(end_error);
        case FailureKind::Conversion: conversion_failed = true; break;
        case FailureKind::NextLink: break;
      }
    }
    if (!got) return fail(conversion_failed ? CONVERSION_FAILED : LINK_UNAVAILABLE);
    downloaded.emplace_back(group.index, std::move(*got));
  }

  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  sqlite3* conn = guard->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  if (auto again = load_asset_document(conn, asset_id); !again) return fail(again.error());

  nlohmann::json reply;
  for (auto& [index, file] : downloaded) {
    auto existing = existing_media_path(conn, doc, index);
    if (!existing) return fail(existing.error());
    if (*existing) {
      // Another call recorded this file first; it wins.
      db::TempFileGuard drop(file.take());
      reply = existing->value().string();
      continue;
    }
    const std::string path = file.path().string();
    if (cover) {
      if (auto r = db::upsert_cached_cover(conn, asset_id, path); !r) return fail(r.error());
    } else {
      auto platform = doc_text(doc, "platform");
      if (!platform) return fail(platform.error());
      auto work_id = doc_text(doc, "workId");
      if (!work_id) return fail(work_id.error());
      if (auto r = db::upsert_media_file(conn, *platform, *work_id, index, path); !r) return fail(r.error());
    }
    reply = path;
  }
  if (!cover) {
    if (auto r = db::execute(conn, db::SQL_DELETE_SETTING, db::detached_setting_key(asset_id)); !r) {
      return fail(r.error());
    }
    auto updated = load_asset_document(conn, asset_id);
    if (!updated) return fail(updated.error());
    reply = std::move(*updated);
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  for (auto& [index, file] : downloaded) file.take();
  return reply;
}

Result<nlohmann::json> ensure_media_cached(db::AppState& state, std::string_view asset_id, bool cover) {
  return ensure_media_cached_with(state, asset_id, cover, default_fetch_config());
}

}  // namespace vantrel::cdn
