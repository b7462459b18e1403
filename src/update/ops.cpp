// The update-check operations' handlers.
#include "update/ops.h"

#include "policy/external_links.h"
#include "update/update.h"

namespace vantrel::update {

Result<OpReply> check_update_op(OpCall&) { return ops::reply_of(check_update()); }

Result<OpReply> open_update_url_op(OpCall& call) {
  auto url = base::required_str_arg(call.args, "url");
  if (!url) return fail(url.error());
  auto link = check_update_download_url(*url);
  if (!link) return fail(link.error());
  // Opens the vetted link in its normalised form, not the text the caller sent, so the address
  // that was checked is the very one handed on.
  return ops::reply_of(policy::open_external_link(*link));
}

}  // namespace vantrel::update
