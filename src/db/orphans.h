// Placeholder assets for media that arrived before their work, and the
// public page link of a captured work.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::db {

// One platform work.
struct WorkRef {
  std::string_view platform;
  std::string_view work_id;
};

// Makes a placeholder asset (collection "<platform>-single") for every Douyin
// or Xiaohongshu work that has media files but no asset, or only for `work`
// when given, and records it in `media_placeholders`. `title` replaces the
// default title "<label>作品 <work id>". Opens no transaction: the caller's
// transaction rolls back everything on the first error, which is returned.
// A work that already has an asset is never adopted again.
Result<void> adopt_orphan_media(sqlite3* conn, std::optional<WorkRef> work = std::nullopt,
                                std::optional<std::string_view> title = std::nullopt);

// The public web page of an asset's work, built from its platform and a work
// id of a safe shape; a Xiaohongshu link carries over the access token and
// source of the stored link when they are well formed. Fails with the no-row
// error for an unknown asset, "无有效作品 ID" for an empty or over-long work
// id, and "无可打开的安全作品链接" for any other unsafe input or platform.
Result<std::string> public_work_url(sqlite3* conn, std::string_view asset_id);

}  // namespace vantrel::db
