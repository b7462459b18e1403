// Feishu sync settings: load, save and the page's view. Every stored member
// is read on its own with an explicit default, so an older or hand-edited
// value can never put the secret or an unexpected type into the view.
#include "feishu/config_view.h"

#include "base/json.h"
#include "base/unicode.h"
#include "db/settings.h"
#include "feishu/reply.h"
#include "feishu/secret_box.h"

namespace vantrel::feishu {

namespace {

using nlohmann::json;

// Moves the Feishu settings between one stored JSON text, the FeishuConfig struct and the view for
// the page. load_feishu_config reads the row and opens the secret; save_feishu_config merges the
// arguments with what was loaded, writes the row and returns the view read back from it. The view
// tells whether a secret exists but does not contain it. ready_data_key prepares the key that
// protects the secret, and it takes the database lock itself, so it must be called while no guard
// is held.
std::string text_member(const json& stored, const char* key, std::string fallback = {}) {
  if (!stored.is_object()) return fallback;
  auto it = stored.find(key);
  if (it == stored.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// An absent, non-string or blank argument gives an empty string, so callers treat all three as
// "not given".
std::string trimmed_arg(const OpArgs& args, std::string_view key) {
  const json* member = base::arg_member(args, key);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(base::trim_white_space(member->get_ref<const std::string&>()));
}

// Lengths are counted in bytes, not characters: a Chinese character in UTF-8 usually takes three.
bool within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max && !base::has_control(text);
}

}  // namespace

// There are three outcomes: an error, an empty optional when nothing was ever stored, or a config
// in which absent or mistyped members have their defaults.
Result<std::optional<FeishuConfig>> load_feishu_config(sqlite3* conn) {
  auto text = db::get_setting(conn, FEISHU_CONFIG_KEY);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<FeishuConfig>();
  // The stored text may hold a secret written in the clear: the reader's own
  // description (which quotes the text) is not kept.
  auto stored = base::parse_json(**text);
  if (!stored) return fail(FEISHU_CONFIG_UNREADABLE);
  FeishuConfig config;
  config.mode = text_member(*stored, "mode", "cli");
  config.base_token = text_member(*stored, "baseToken");
  config.asset_table_id = text_member(*stored, "assetTableId");
  config.comment_table_id = text_member(*stored, "commentTableId");
  config.app_id = text_member(*stored, "appId");
  if (std::string secret = text_member(*stored, "appSecret"); !secret.empty()) {
    StoredSecret read = unprotect_secret(secret);
    // A secret that cannot be opened now is kept in its stored form, so that a later save can
    // write it back unchanged. `app_secret` stays empty in that case.
    if (read.kind == StoredSecret::Kind::undecryptable || read.kind == StoredSecret::Kind::locked) {
      config.secret_locked = read.kind == StoredSecret::Kind::locked;
      config.undecryptable_secret = std::move(secret);
    } else {
      config.app_secret = std::move(read.value);
    }
  }
  // A stored config without a boolean autoSync counts as on.
  config.auto_sync = true;
  if (stored->is_object()) {
    auto it = stored->find("autoSync");
    if (it != stored->end() && it->is_boolean()) config.auto_sync = it->get<bool>();
  }
  return std::optional<FeishuConfig>(std::move(config));
}

Result<json> save_feishu_config(sqlite3* conn, const OpArgs& args, bool cli_available) {
  auto mode = base::required_str_arg(args, "mode");
  if (!mode) return fail(mode.error());
  if (*mode != "cli" && *mode != "https") return fail(MODE_INVALID);
  auto base_token_arg = base::required_str_arg(args, "baseToken");
  if (!base_token_arg) return fail(base_token_arg.error());
  auto asset_table_arg = base::required_str_arg(args, "assetTableId");
  if (!asset_table_arg) return fail(asset_table_arg.error());
  const std::string base_token(base::trim_white_space(*base_token_arg));
  const std::string asset_table_id(base::trim_white_space(*asset_table_arg));
  const std::string comment_table_id = trimmed_arg(args, "commentTableId");
  if (!is_base_token_form(base_token) || base_token != base::trim_white_space(base_token)) {
    return fail(BASE_TOKEN_INVALID);
  }
  if (!is_table_id_form(asset_table_id)) return fail(ASSET_TABLE_ID_INVALID);
  if (!comment_table_id.empty() && !is_table_id_form(comment_table_id)) return fail(COMMENT_TABLE_ID_INVALID);

  // The unreadable row is recognised by its message text, so load_feishu_config must go on
  // returning exactly that constant. A different failure, such as a database error, stops the save
  // before anything is overwritten.
  auto loaded = load_feishu_config(conn);
  std::optional<FeishuConfig> stored;
  if (loaded) {
    stored = std::move(*loaded);
  } else if (loaded.error().message() != FEISHU_CONFIG_UNREADABLE) {
    return fail(loaded.error());
  }  // an unreadable row is replaced by this save

  // An appId given as a string replaces the stored one even when it is empty; when it is absent or
  // not a string, the stored one stays.
  std::string app_id = stored ? stored->app_id : std::string();
  if (const json* member = base::arg_member(args, "appId"); member != nullptr && member->is_string()) {
    app_id = std::string(base::trim_white_space(member->get_ref<const std::string&>()));
  }

  // The secret follows another rule than appId: a blank one means "keep", so the page can save
  // without sending it again. A new secret wins over `clearSecret`, and both drop the kept stored
  // form, which would otherwise be written back.
  std::string app_secret = stored ? stored->app_secret : std::string();
  std::optional<std::string> kept_protected = stored ? stored->undecryptable_secret : std::nullopt;
  bool kept_locked = stored && stored->secret_locked;
  if (std::string given = trimmed_arg(args, "appSecret"); !given.empty()) {
    app_secret = std::move(given);
    kept_protected.reset();
    kept_locked = false;
  } else if (base::flag_arg(args, "clearSecret")) {
    app_secret.clear();
    kept_protected.reset();
    kept_locked = false;
  }

  // Mode "cli" skips these checks and can be saved without app details. In "https" a secret that
  // is undecryptable but not locked fails here, because `app_secret` is empty, and has to be
  // entered again.
  if (*mode == "https") {
    if (!within(app_id, 1, 128)) return fail(HTTPS_APP_ID_REQUIRED);
    // A secret in a locked keyring is there; it is kept as stored.
    if (!kept_locked && !within(app_secret, 1, 256)) return fail(HTTPS_APP_SECRET_REQUIRED);
  }

  bool auto_sync = true;
  if (const json* member = base::arg_member(args, "autoSync"); member != nullptr && member->is_boolean()) {
    auto_sync = member->get<bool>();
  }

  std::string protected_secret;
  // A readable secret is sealed anew at each save, which also protects one that was stored in the
  // clear. If sealing fails, the save ends before the row is touched. A secret that could not be
  // opened is copied back as it was.
  if (!app_secret.empty()) {
    auto sealed = protect_secret(app_secret);
    if (!sealed) return fail(sealed.error());
    protected_secret = std::move(*sealed);
  } else if (kept_protected) {
    protected_secret = std::move(*kept_protected);
  }

  json object = json::object();
  object["appId"] = app_id;
  object["appSecret"] = protected_secret;
  object["assetTableId"] = asset_table_id;
  object["autoSync"] = auto_sync;
  object["baseToken"] = base_token;
  object["commentTableId"] = comment_table_id;
  object["mode"] = std::string(*mode);
  auto text = base::dump_json(object);
  if (!text) return fail(text.error());
  if (auto put = db::put_setting(conn, FEISHU_CONFIG_KEY, *text); !put) return fail(put.error());
  // The view is read back from the database, so the page shows what was stored and not what was
  // sent.
  return feishu_config_view(conn, cli_available);
}

json feishu_config_view_of(const std::optional<FeishuConfig>& config, bool cli_available) {
  FeishuConfig shown;
  // With nothing stored, the view starts from an empty config with automatic sync off.
  shown.auto_sync = false;
  if (config) shown = *config;
  json view = json::object();
  view["mode"] = shown.mode.empty() ? std::string("cli") : shown.mode;
  view["baseToken"] = shown.base_token;
  view["assetTableId"] = shown.asset_table_id;
  view["commentTableId"] = shown.comment_table_id;
  view["appId"] = shown.app_id;
  // A locked secret counts as present, while one that cannot be decrypted does not, so the page
  // shows it as missing.
  view["hasSecret"] = !shown.app_secret.empty() || shown.secret_locked;
  view["secretLocked"] = shown.secret_locked;
  // Sync is shown as on only when it has a target: a stored true with an empty assetTableId is
  // shown as false, and the stored flag is not changed.
  view["autoSync"] = shown.auto_sync && !shown.base_token.empty() && !shown.asset_table_id.empty();
  view["cliAvailable"] = cli_available;
  return view;
}

void ready_data_key(db::AppState& state, std::string_view op, const OpArgs& args) {
  DataKeys& keys = data_keys();
  const bool saving = op == "saveFeishuConfig";
  // A failure here is the save's failure under the lock, with the same text.
  if (saving && !trimmed_arg(args, "appSecret").empty()) {
    (void)keys.unlock(true);
    return;
  }
  // Nothing needs preparing when the key is already in memory, or when the save is about to drop
  // the secret.
  if (keys.service_key_in_memory() || (saving && base::flag_arg(args, "clearSecret"))) return;
  // What is stored decides whether the keyring is asked at all.
  std::string secret;
  {
    // The guard lives only in this block, so the database lock is released before the calls on
    // `keys` below.
    auto guard = db::lock_database(state);
    if (!guard) return;
    auto text = db::get_setting(guard->conn(), FEISHU_CONFIG_KEY);
    if (!text || !*text) return;
    auto stored = base::parse_json(**text);
    if (stored) secret = text_member(*stored, "appSecret");
  }
  // With no secret stored, the keyring is left alone.
  if (secret.empty()) return;
  if (!secret.starts_with(PROTECTED_SECRET_PREFIX)) {
    // A secret once written in the clear is protected by the next save.
    if (saving) (void)keys.unlock(true);
    return;
  }
  // The byte after the prefix tells which key source sealed the secret, and a lookup is made only
  // for the secret service. The size test covers a text that ends with the prefix.
  const std::size_t at = PROTECTED_SECRET_PREFIX.size();
  if (secret.size() > at && secret[at] == static_cast<char>(KeySource::secret_service)) keys.look_up();
}

Result<json> feishu_config_view(sqlite3* conn, bool cli_available) {
  auto loaded = load_feishu_config(conn);
  if (!loaded) {
    // An unreadable row is shown as if nothing were configured, which lets the user save over it;
    // other errors are passed on.
    if (loaded.error().message() != FEISHU_CONFIG_UNREADABLE) return fail(loaded.error());
    return feishu_config_view_of(std::nullopt, cli_available);
  }
  return feishu_config_view_of(*loaded, cli_available);
}

}  // namespace vantrel::feishu
