// The hot folder's operations: choosing it (and a first scan), scanning by
// hand, opening it in the file manager, and clearing it.
#include "hotfolder/ops.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "db/settings.h"
#include "hotfolder/hot_folder.h"
#include "platform/shell.h"

namespace vantrel::hotfolder {

namespace fs = std::filesystem;

Result<OpReply> hot_folder_pick_op(OpCall& call) {
  auto chosen = call.host.pick_folder();
  if (!chosen) return OpReply();
  std::string stored;
  {
    auto guard = ops::lock(call);
    if (!guard) return fail(guard.error());
    auto set = set_hot_folder(guard->conn(), *chosen);
    if (!set) return fail(set.error());
    stored = std::move(*set);
  }
  nlohmann::json reply = {{"hotFolder", stored}, {"imported", 0}};
  // The folder is stored whatever the scan does; a failed first scan is
  // reported beside the count so the settings view can say why nothing came
  // in, instead of looking like an empty folder.
  auto scanned = scan_hot_folder(call.state, 0);
  if (scanned) {
    reply["imported"] = *scanned;
  } else {
    reply["scanError"] = scanned.error().message();
  }
  return OpReply(std::move(reply));
}

Result<OpReply> hot_folder_scan_op(OpCall& call) {
  auto scanned = scan_hot_folder(call.state, 0);
  if (!scanned) return fail(scanned.error());
  return OpReply(nlohmann::json{{"imported", *scanned}});
}

Result<OpReply> open_hot_folder_op(OpCall& call) {
  std::optional<std::string> stored;
  {
    auto guard = ops::lock(call);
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
  if (ec) return fail(AppError(ec.message()));
  if (!fs::is_directory(status)) return fail("热目录不可用，请重新选择");
  return ops::reply_of(platform::open_folder_in_explorer(*stored));
}

Result<OpReply> hot_folder_clear_op(OpCall& call) { return ops::reply_of(clear_hot_folder(call.conn)); }

}  // namespace vantrel::hotfolder
