// Builds the Feishu settings view. Each member of the stored object is read
// on its own with an explicit default, so a hand-edited or older stored value
// can never put the secret or an unexpected type into the page's view.
#include "feishu/config_view.h"

#include <string>

#include "base/json.h"
#include "db/settings.h"

namespace vantrel::feishu {

namespace {

std::string stored_text(const nlohmann::json& stored, const char* key) {
  if (!stored.is_object()) return {};
  auto it = stored.find(key);
  if (it == stored.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

nlohmann::json feishu_config_view_of(const nlohmann::json& stored, bool cli_available) {
  std::string mode = stored_text(stored, "mode");
  if (mode.empty()) mode = "cli";
  std::string base_token = stored_text(stored, "baseToken");
  std::string asset_table_id = stored_text(stored, "assetTableId");
  bool auto_sync_stored = false;
  if (stored.is_object()) {
    auto it = stored.find("autoSync");
    auto_sync_stored = it != stored.end() && it->is_boolean() && it->get<bool>();
  }
  nlohmann::json view = nlohmann::json::object();
  view["mode"] = mode;
  view["baseToken"] = base_token;
  view["assetTableId"] = asset_table_id;
  view["commentTableId"] = stored_text(stored, "commentTableId");
  view["appId"] = stored_text(stored, "appId");
  view["hasSecret"] = !stored_text(stored, "appSecret").empty();
  view["autoSync"] = auto_sync_stored && !base_token.empty() && !asset_table_id.empty();
  view["cliAvailable"] = cli_available;
  return view;
}

Result<nlohmann::json> feishu_config_view(sqlite3* conn, bool cli_available) {
  auto text = db::get_setting(conn, FEISHU_CONFIG_KEY);
  if (!text) return fail(text.error());
  if (!*text) return feishu_config_view_of(nlohmann::json(), cli_available);
  auto stored = base::parse_json(**text);
  if (!stored) return fail(stored.error());
  return feishu_config_view_of(*stored, cli_available);
}

}  // namespace vantrel::feishu
