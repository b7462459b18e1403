// Verification, selection and installation of capture-rule packages, and the
// rule health that retires a package whose captures come out empty.
//
// Invariants kept here: at most one rule_cache row is active; a stored row is
// trusted only after its envelope verifies again on this read; a rejected
// version is never installed again; a newly accepted package is never older
// than the one in force (which is never older than the built-in one), so the
// package just installed is the one in force afterwards.
#include "trust/rules.h"

#include <sodium.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/time.h"
#include "build_config.h"
#include "db/sql.h"

namespace vantrel::trust {
namespace {

constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A required text member of `object` ("Missing <key>" otherwise). Works on
// any JSON value: a missing member, or a value that is not an object, counts
// as absent.
Result<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  std::optional<std::string> value;
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) value = it->get<std::string>();
  }
  return missing_field_error(value, key);
}

// `publishedAt` of a package as an instant, when it is RFC 3339 text.
std::optional<base::Instant> published_at(const nlohmann::json& package) {
  if (!package.is_object()) return std::nullopt;
  auto it = package.find("publishedAt");
  if (it == package.end() || !it->is_string()) return std::nullopt;
  auto instant = base::parse_rfc3339(it->get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  return *instant;
}

}  // namespace

#ifdef VANTREL_TEST_BUILD
namespace {
std::mutex test_key_mutex;
std::optional<RulesKey> test_key;
}  // namespace

void set_rules_key_for_testing(std::optional<RulesKey> key) {
  std::lock_guard lock(test_key_mutex);
  test_key = std::move(key);
}

std::optional<RulesKey> parse_test_rules_key(std::string_view setting) {
  const auto colon = setting.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view key_id = setting.substr(0, colon);
  const std::string_view key = setting.substr(colon + 1);
  if (key_id.empty() || key_id.size() > 64 || key_id == build::RULES_KEY_ID) return std::nullopt;
  for (char c : key_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return std::nullopt;
  }
  auto bytes = base::base64_decode_strict(key);
  if (!bytes || bytes->size() != ED25519_PUBLIC_KEY_BYTES || !sodium_ready()) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
  return RulesKey{std::string(key_id), std::string(key)};
}
#endif

RulesKey release_rules_key() {
#ifdef VANTREL_TEST_BUILD
  {
    std::lock_guard lock(test_key_mutex);
    if (test_key) return *test_key;
  }
#endif
  return RulesKey{build::RULES_KEY_ID, build::RULES_PUBLIC_KEY};
}

Result<std::string> missing_field_error(const std::optional<std::string>& value, std::string_view field) {
  if (value) return *value;
  return fail("Missing " + std::string(field));
}

AppError invalid_public_key_error() { return AppError("Invalid public key"); }

Result<nlohmann::json> verify_signed_envelope(const nlohmann::json& envelope, std::string_view public_key_base64,
                                              std::string_view expected_key_id) {
  auto key_id = text_member(envelope, "keyId");
  if (!key_id) return fail(key_id.error());
  if (*key_id != expected_key_id) return fail("Unknown signing key");

  auto public_key = base::base64_decode_strict(public_key_base64);
  if (!public_key) return fail(public_key.error());
  if (public_key->size() != ED25519_PUBLIC_KEY_BYTES) return fail(invalid_public_key_error());
  if (!sodium_ready()) return fail("Signature library unavailable");
  // Refuses non-canonical encodings, small-order points and points outside
  // the prime-order subgroup before any signature is looked at.
  if (crypto_core_ed25519_is_valid_point(public_key->data()) != 1) return fail("Invalid Ed25519 public key");

  auto payload_text = text_member(envelope, "payloadBase64");
  if (!payload_text) return fail(payload_text.error());
  auto payload = base::base64_decode_strict(*payload_text);
  if (!payload) return fail(payload.error());

  auto signature_text = text_member(envelope, "signatureEd25519");
  if (!signature_text) return fail(signature_text.error());
  auto signature = base::base64_decode_strict(*signature_text);
  if (!signature) return fail(signature.error());
  if (signature->size() != ED25519_SIGNATURE_BYTES) return fail("Invalid Ed25519 signature length");

  // libsodium's verification is the strict form: S below the group order,
  // no small-order R or key, and the recomputed R compared byte for byte
  // without cofactor multiplication.
  if (crypto_sign_verify_detached(signature->data(), payload->data(), payload->size(), public_key->data()) != 0) {
    return fail("Ed25519 signature verification failed");
  }

  std::string_view payload_json(reinterpret_cast<const char*>(payload->data()), payload->size());
  return base::parse_json(payload_json);
}

Result<nlohmann::json> active_capture_rules(sqlite3* conn, const RulesKey& key) {
  const nlohmann::json& built_in = built_in_rules();

  auto stored = db::query_optional(
      conn, "SELECT envelope_json FROM rule_cache WHERE is_active=1",
      [](const db::Statement& s) { return s.column_json(0); });
  if (!stored) return fail(stored.error());
  if (!*stored) return built_in;

  auto package = verify_signed_envelope(**stored, key.public_key_base64, key.key_id);
  if (!package) return built_in;  // a row that no longer verifies is ignored

  auto stored_time = published_at(*package);
  auto built_in_time = published_at(built_in);
  if (stored_time && (!built_in_time || *stored_time >= *built_in_time)) return std::move(*package);
  return built_in;
}

Result<nlohmann::json> accept_capture_rules(sqlite3* conn, const nlohmann::json& envelope, const RulesKey& key) {
  auto payload = verify_signed_envelope(envelope, key.public_key_base64, key.key_id);
  if (!payload) return fail(payload.error());

  auto rule_version = text_member(*payload, "ruleVersion");
  if (!rule_version) return fail(rule_version.error());

  auto current = active_capture_rules(conn, key);
  if (!current) return fail(current.error());

  const nlohmann::json* platforms = nullptr;
  if (payload->is_object()) {
    auto schema = payload->find("schemaVersion");
    auto found = payload->find("platforms");
    bool schema_ok = schema != payload->end() && schema->is_number_integer() && *schema == 1;
    if (schema_ok && found != payload->end() && found->is_object()) platforms = &*found;
  }
  auto platform_is_object = [&](const char* name) {
    auto it = platforms->find(name);
    return it != platforms->end() && it->is_object();
  };
  if (platforms == nullptr || !platform_is_object("douyin") || !platform_is_object("xiaohongshu")) {
    return fail("Unsupported manifest");
  }

  auto new_time_text = text_member(*payload, "publishedAt");
  if (!new_time_text) return fail(new_time_text.error());
  auto new_time = base::parse_rfc3339(*new_time_text);
  if (!new_time) return fail(new_time.error());
  auto current_time_text = text_member(*current, "publishedAt");
  if (!current_time_text) return fail(current_time_text.error());
  auto current_time = base::parse_rfc3339(*current_time_text);
  if (!current_time) return fail(current_time.error());
  if (*new_time < *current_time) return fail("Older manifest");

  auto desktop_version = base::parse_semver(build::VERSION);
  if (!desktop_version) return fail(desktop_version.error());
  // nlohmann's object keeps members in byte order of their names.
  for (const auto& [name, rules] : platforms->items()) {
    if (!rules.is_object()) continue;
    auto enabled = rules.find("enabled");
    if (enabled == rules.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto min_version_text = text_member(rules, "minDesktopVersion");
    if (!min_version_text) return fail(min_version_text.error());
    auto min_version = base::parse_semver(*min_version_text);
    if (!min_version) return fail(min_version.error());
    if (base::compare_semver(*min_version, *desktop_version) > 0) {
      return fail("Update desktop before installing these rules");
    }
  }

  auto rejected = db::rule_version_rejected(conn, *rule_version);
  if (!rejected) return fail(rejected.error());
  if (*rejected) return active_capture_rules(conn, key);

  auto envelope_text = base::dump_json(envelope);
  if (!envelope_text) return fail(envelope_text.error());
  if (auto r = db::deactivate_rule_packages(conn); !r) return fail(r.error());
  auto changed = db::install_rule_package(conn, *rule_version, *envelope_text, base::now_rfc3339());
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail("Conflicting rule version");

  return active_capture_rules(conn, key);
}

Result<nlohmann::json> accept_rules_op(sqlite3* conn, const OpArgs& args) {
  const nlohmann::json* envelope = base::arg_member(args, "envelope");
  static const nlohmann::json null_envelope;
  return accept_capture_rules(conn, envelope != nullptr ? *envelope : null_envelope);
}

Result<void> record_rules_empty_rate(sqlite3* conn, std::string_view rule_version, double rate) {
  if (!(rate >= 0.0 && rate <= 1.0)) return fail("Invalid empty rate");  // NaN fails too

  if (auto r = db::execute(conn, "UPDATE rule_cache SET empty_rate=? WHERE rule_version=?", rate, rule_version); !r) {
    return fail(r.error());
  }
  if (!(rate > EMPTY_RATE_LIMIT)) return {};

  auto retired =
      db::execute(conn, "UPDATE rule_cache SET is_active=0 WHERE rule_version=? AND is_active=1", rule_version);
  if (!retired) return fail(retired.error());
  if (*retired == 0) return {};  // not the active stored package

  if (auto r = db::execute(conn, "INSERT OR REPLACE INTO rule_state VALUES(?,1)", rule_version); !r) {
    return fail(r.error());
  }
  auto restored = db::execute(conn,
                              "UPDATE rule_cache SET is_active=1 WHERE rule_version=(SELECT rule_version FROM "
                              "rule_cache WHERE rule_version NOT IN(SELECT version FROM rule_state WHERE "
                              "rejected=1) ORDER BY installed_at DESC LIMIT 1)");
  if (!restored) return fail(restored.error());
  return {};
}

}  // namespace vantrel::trust
