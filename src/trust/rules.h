// The capture rules: which package is in force, how a signed package from the
// rule publisher is verified and installed, and the rule health that retires
// a package whose captures come out empty too often.
//
// A package is trusted only through a signed envelope ({keyId,
// payloadBase64, signatureEd25519}) verified with strict Ed25519 (libsodium:
// canonical S, no small-order key or R). Stored envelopes are verified again
// on every read; nothing is cached, so a tampered row falls back to the
// built-in package at once. All functions run on the caller's locked
// connection and open no transaction: `acceptRules` and the empty-rate
// report run inside the dispatcher's transaction, so a retirement and the
// re-activation of the previous version commit together or not at all.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::trust {

// An empty rate above this retires the active stored package.
inline constexpr double EMPTY_RATE_LIMIT = 0.4;

// The key that signs capture-rule packages: its id and its 32-byte public
// half as 44 characters of standard Base64.
struct RulesKey {
  std::string key_id;
  std::string public_key_base64;
};

// RULES_KEY_ID and RULES_PUBLIC_KEY of the build (config/build.json). Tests
// pass a key pair of their own through the `key` parameters below.
RulesKey release_rules_key();

#ifdef VANTREL_TEST_BUILD
// Test builds only: makes release_rules_key() answer `key` (a pair a test
// made at run time) until reset with std::nullopt, so that code which reads
// the rules in force without a key parameter (the bridge, the snapshot) can
// be tested with signed packages.
void set_rules_key_for_testing(std::optional<RulesKey> key);

// Test builds only: the key of a loopback stand-in of the control plane, read
// from a setting "<keyId>:<publicKeyBase64>". Nothing unless the key id is a
// plain name (letters, digits, '-', '_', '.', at most 64) other than the
// release key's id, so the stand-in can never sign under the release key's
// name, and the key is a valid Ed25519 point in strict Base64.
std::optional<RulesKey> parse_test_rules_key(std::string_view setting);
#endif

// The built-in package as fixed JSON text, and parsed.
std::string_view built_in_rules_text();
const nlohmann::json& built_in_rules();

// Checks the envelope's key id against `expected_key_id`, decodes the key,
// payload and signature (strict Base64), verifies the signature and returns
// the payload parsed as JSON, whatever its shape.
Result<nlohmann::json> verify_signed_envelope(const nlohmann::json& envelope, std::string_view public_key_base64,
                                              std::string_view expected_key_id);

// The package in force: the active stored package when it verifies and is
// not older than the built-in one, else the built-in package. Errors only
// for a failing statement or a stored row that is not JSON.
Result<nlohmann::json> active_capture_rules(sqlite3* conn, const RulesKey& key = release_rules_key());

// Body of the operation `acceptRules`: verifies, checks ("Unsupported
// manifest", "Older manifest", "Update desktop before installing these
// rules", "Conflicting rule version") and installs the package; a rejected
// version is not installed and is no error. Returns the package in force.
Result<nlohmann::json> accept_capture_rules(sqlite3* conn, const nlohmann::json& envelope,
                                            const RulesKey& key = release_rules_key());

// The operation `acceptRules` on its arguments: member `envelope` (a missing
// member counts as null).
Result<nlohmann::json> accept_rules_op(sqlite3* conn, const OpArgs& args);

// Rule health: stores the empty rate of a version; above EMPTY_RATE_LIMIT an
// active stored version is retired for good and the most recently installed
// version that is not rejected comes back into force. "Invalid empty rate"
// unless 0 <= rate <= 1.
Result<void> record_rules_empty_rate(sqlite3* conn, std::string_view rule_version, double rate);

// "Missing <key>" naming `field` when `value` is absent.
Result<std::string> missing_field_error(const std::optional<std::string>& value, std::string_view field);
AppError invalid_public_key_error();

}  // namespace vantrel::trust
