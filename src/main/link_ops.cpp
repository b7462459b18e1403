// Operations that open a platform page in the default browser. Every link
// goes through open_external_link, whose allow-list is the last word on what
// may be opened; the checks here only keep the link's own parts well formed.
#include <string>

#include "build_config.h"
#include "db/orphans.h"
#include "main/op_handlers.h"
#include "platform/shell.h"

namespace vantrel::main {

Result<OpReply> open_original_page_op(OpCall& call) {
  // The lock is held while the browser is being started; the launcher only
  // hands the link off, so this is short.
  auto guard = db::lock_database(call.state);
  if (!guard) return fail(guard.error());
  auto asset_id = base::required_str_arg(call.args, "assetId");
  if (!asset_id) return fail(asset_id.error());
  auto link = db::public_work_url(guard->conn(), *asset_id);
  if (!link) return fail(link.error());
  if (auto r = platform::open_external_link(*link); !r) return fail(r.error());
  return OpReply();
}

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
  if (auto r = platform::open_external_link(link); !r) return fail(r.error());
  return OpReply();
}

}  // namespace vantrel::main
