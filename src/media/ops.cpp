// The media operations: downloading a missing original or cover into the
// cache, extracting audio or frames, and removing an original.
#include "media/ops.h"

#include <filesystem>
#include <system_error>

#include "cdn/download.h"
#include "media/extract.h"
#include "media/remove_original.h"

namespace vantrel::media {

namespace fs = std::filesystem;

Result<OpReply> ensure_original_op(OpCall& call) {
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  return ops::reply_of(cdn::ensure_media_cached(call.state, *asset_id, false));
}

Result<OpReply> cache_cover_op(OpCall& call) {
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto cover = cdn::ensure_media_cached(call.state, *asset_id, true);
  if (!cover) return fail(cover.error());
  if (!cover->is_string()) return fail("封面缓存失败");
  // The page may load only files admitted to its local-asset scope, by their
  // canonical path.
  std::error_code ec;
  fs::path canonical = fs::canonical(cover->get<std::string>(), ec);
  if (ec) return fail(AppError(ec.message()));
  call.host.admit_local_file(canonical);
  return OpReply(std::move(*cover));
}

Result<OpReply> media_op(OpCall& call) {
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto kind = base::required_str_arg(call.args, "kind");
  if (!kind) return fail(kind.error());
  // Extraction downloads a missing original first; this module sits below
  // the download module, so the fetcher is handed in.
  return ops::reply_of(extract_media(call.state, *asset_id, *kind, cdn::ensure_media_cached));
}

bool is_forced_removal(const OpArgs& args) { return base::flag_arg(args, "force"); }

Result<OpReply> remove_original_op(OpCall& call) {
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  return ops::reply_of(remove_original_media(call.conn, *asset_id, is_forced_removal(call.args)));
}

}  // namespace vantrel::media
