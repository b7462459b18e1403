#include "creator/ops.h"

#include "creator/creator_centers.h"
#include "db/sql.h"
#include "policy/external_links.h"

namespace vantrel::creator {

Result<OpReply> unbind_creator_account_op(OpCall& call) {
  auto id = base::required_str_arg(call.args, "id");
  if (!id) return fail(id.error());
  if (auto r = db::execute(call.conn, "DELETE FROM creator_accounts WHERE id=?", *id); !r) return fail(r.error());
  return OpReply();
}

Result<OpReply> open_creator_center_op(OpCall& call) {
  auto platform = base::required_str_arg(call.args, "platform");
  if (!platform) return fail(platform.error());
  auto origin = creator_center_urls(*platform);
  if (!origin) return fail(origin.error());
  return ops::reply_of(policy::open_external_link(*origin));
}

}  // namespace vantrel::creator
