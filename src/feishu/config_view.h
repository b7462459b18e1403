// What the page may see of the stored Feishu sync settings (setting
// `feishu_config`): the channel, the table ids, whether a secret is stored
// and whether automatic sync is on, never the secret itself.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::feishu {

inline constexpr const char* FEISHU_CONFIG_KEY = "feishu_config";

// The view object {mode, baseToken, assetTableId, commentTableId, appId,
// hasSecret, autoSync, cliAvailable} built from the stored settings on the
// caller's locked connection. Fails when the setting cannot be read or its
// text is not JSON; a stored value that is not an object counts as empty.
Result<nlohmann::json> feishu_config_view(sqlite3* conn, bool cli_available);

// The same view of an already parsed stored configuration.
nlohmann::json feishu_config_view_of(const nlohmann::json& stored, bool cli_available);

}  // namespace vantrel::feishu
