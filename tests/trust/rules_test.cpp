// Signed capture rules: strict Ed25519 verification of envelopes, the package
// in force, installation and the rule health that retires a package.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "build_config.h"
#include "db/sql.h"
#include "signing.h"
#include "support/temp_dir.h"
#include "test_db.h"
#include "trust/rules.h"

namespace vantrel::trust {
namespace {

using testing::TestSigner;
using testing::test_package;

// Follows a signed rule package from envelope to use: the signature checks come first, then
// installation into the cache, then the choice of the package in force and its retirement through
// reported empty rates. Envelope tests need no database and alter one part of a good envelope at a
// time. Database tests share a fixture whose helpers wrap each write in a transaction, so what a
// test reads back is what was committed. Packages are signed with key pairs made during the run,
// while the release key is examined separately.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Testing i + 1 keeps an empty string from wrapping the unsigned size, and it drops an unpaired
  // last digit. A character that is not hex makes stoi throw, or stop early if it comes second in
  // the pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Gives a success its own text, so a comparison with an expected error fails readably and error()
// is never called on a result that holds a value.
std::string message_of(const Result<nlohmann::json>& r) { return r ? std::string("(ok)") : r.error().message(); }

TEST(SignedEnvelope, Rfc8032TestVector1) {
  ASSERT_GE(sodium_init(), 0);
  auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto expected_public = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto expected_sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  // The key pair follows entirely from the seed, so the public key can be compared with the
  // published one before the signature is used.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  ASSERT_EQ(std::vector<std::uint8_t>(pk.begin(), pk.end()), expected_public);

  // The vector signs the empty message: the signature verifies, and the
  // failure is then the (empty) payload's JSON parse, not the signature.
  nlohmann::json envelope{{"keyId", "k"}, {"payloadBase64", ""}, {"signatureEd25519", base::base64_encode(expected_sig)}};
  std::string key = base::base64_encode(expected_public);
  auto r = verify_signed_envelope(envelope, key, "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "Ed25519 signature verification failed");

  // Byte 10 lies in the first half of the signature, the encoded point R. With the same empty
  // payload the error must now be the signature's, which shows that the earlier failure came from
  // a later step.
  expected_sig[10] ^= 0x01;
  envelope["signatureEd25519"] = base::base64_encode(expected_sig);
  EXPECT_EQ(message_of(verify_signed_envelope(envelope, key, "k")), "Ed25519 signature verification failed");
}

// Adds the group order L to the scalar half of a signature (little endian).
std::array<std::uint8_t, 64> add_group_order(std::array<std::uint8_t, 64> sig) {
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Schoolbook addition from the lowest byte up. For example 0xff + 0xed gives 0x1ec: 0xec is
  // stored and 1 is carried. A canonical S is below L, so S + L stays below 2L, fits in the 32
  // bytes and leaves no final carry. The sum satisfies the same curve equation as S, so only a
  // check of the scalar's range can tell them apart.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

TEST(SignedEnvelope, FaultsAreRefused) {
  TestSigner signer;
  const std::string payload = R"({"ruleVersion":"x"})";
  const nlohmann::json good = signer.envelope_of_text(payload);
  const std::string key = signer.key().public_key_base64;
  auto sig = signer.sign(payload);
  std::string payload_b64 = base::base64_encode(payload);

  // The unaltered envelope has to pass first; otherwise the refusals below could come from a
  // broken fixture instead of the altered part.
  ASSERT_TRUE(verify_signed_envelope(good, key, signer.key_id));
  EXPECT_EQ(verify_signed_envelope(good, key, signer.key_id)->at("ruleVersion"), "x");

  // Copies the good envelope and changes one member. A discarded value stands for removal, because
  // null would be stored as a member and make a different case.
  auto with = [&](const char* member, nlohmann::json value) {
    nlohmann::json e = good;
    if (value.is_discarded()) {
      e.erase(member);
    } else {
      e[member] = std::move(value);
    }
    return e;
  };
  const nlohmann::json removed = nlohmann::json(nlohmann::json::value_t::discarded);
  // The payload is 19 bytes, which encodes to 28 characters ending in "==". With a length
  // divisible by 3 there would be no padding to strip, and the case would equal the good envelope.
  std::string payload_unpadded = payload_b64;
  while (!payload_unpadded.empty() && payload_unpadded.back() == '=') payload_unpadded.pop_back();
  // "QQ==" is "A"; "QR==" carries non-zero unused bits.
  std::string trailing_bits = "QR==";
  std::array<std::uint8_t, 64> flipped_sig = sig;
  // Byte 40 belongs to the second half of the signature, the scalar S; the first half is left
  // intact.
  flipped_sig[40] ^= 0x80;
  std::string flipped_payload = payload;
  // Turns the "r" of ruleVersion into "s". The payload is still valid JSON, so the signature is
  // the only thing that can refuse it.
  flipped_payload[2] ^= 0x01;
  // With the identity point as both key and R, and S = 0, the verification equation holds for any
  // message. Such a key must therefore be refused for what it is, since the arithmetic alone would
  // accept it.
  std::vector<std::uint8_t> identity_key(32, 0);
  identity_key[0] = 1;
  std::vector<std::uint8_t> identity_sig(64, 0);
  identity_sig[0] = 1;  // R = identity point, S = 0
  std::string short_key = base::base64_encode(std::vector<std::uint8_t>(31, 7));

  struct Case {
    const char* name;
    nlohmann::json envelope;
    std::string key;
    std::string expected;  // empty: any error
  };
  // The expected texts also fix the order of the checks: an envelope that is not an object fails
  // at the key id, and wrong signature lengths are named before any verification. A 32-byte key
  // encodes to 44 characters, so cutting it to 43 removes just the "=".
  const std::vector<Case> cases = {
      {"no keyId", with("keyId", removed), key, "Missing keyId"},
      {"numeric keyId", with("keyId", 5), key, "Missing keyId"},
      {"envelope not an object", nlohmann::json::array(), key, "Missing keyId"},
      {"keyId one character off", with("keyId", "rules-test-kez"), key, "Unknown signing key"},
      {"keyId with trailing blank", with("keyId", "rules-test-key "), key, "Unknown signing key"},
      {"public key 31 bytes", good, short_key, "Invalid public key"},
      {"public key without padding", good, key.substr(0, 43), ""},
      {"identity public key, zero signature",
       with("signatureEd25519", base::base64_encode(identity_sig)), base::base64_encode(identity_key), ""},
      {"no payload", with("payloadBase64", removed), key, "Missing payloadBase64"},
      {"payload without padding", with("payloadBase64", payload_unpadded), key, ""},
      {"payload with non-zero trailing bits", with("payloadBase64", trailing_bits), key, ""},
      {"payload with white space", with("payloadBase64", " " + payload_b64), key, ""},
      {"no signature", with("signatureEd25519", removed), key, "Missing signatureEd25519"},
      {"signature 63 bytes",
       with("signatureEd25519", base::base64_encode(std::span<const std::uint8_t>(sig.data(), 63))), key,
       "Invalid Ed25519 signature length"},
      {"signature 65 bytes", with("signatureEd25519", base::base64_encode(std::vector<std::uint8_t>(65, 1))), key,
       "Invalid Ed25519 signature length"},
      {"S + L (non-canonical scalar)", with("signatureEd25519", base::base64_encode(add_group_order(sig))), key,
       "Ed25519 signature verification failed"},
      {"flipped signature byte", with("signatureEd25519", base::base64_encode(flipped_sig)), key,
       "Ed25519 signature verification failed"},
      {"flipped payload byte", with("payloadBase64", base::base64_encode(flipped_payload)), key,
       "Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = verify_signed_envelope(c.envelope, c.key, signer.key_id);
    ASSERT_FALSE(r) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error().message(), c.expected) << c.name;
    }
  }

  // A signed payload that is not JSON fails at the parse, after verification.
  auto not_json = verify_signed_envelope(signer.envelope_of_text("not json"), key, signer.key_id);
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().message(), "Ed25519 signature verification failed");
}

TEST(SignedEnvelope, ReleaseKeyIsAValidPoint) {
  RulesKey key = release_rules_key();
  EXPECT_EQ(key.key_id, "rules-2026-12");
  auto bytes = base::base64_decode_strict(key.public_key_base64);
  // These must be assertions that stop the test, because the point check below reads 32 bytes from
  // the buffer whatever its size.
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  ASSERT_GE(sodium_init(), 0);
  // libsodium returns 1 only for a canonical encoding of a point in the main subgroup that is not
  // of small order.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(bytes->data()), 1);
}

// Gives each test an empty database and a new signing key. Tests install through accept(), send
// rates through report(), and read the outcome either as the rules code sees it or straight from
// the table.
class RulesDb : public ::testing::Test {
 protected:
  void SetUp() override { conn = testing::open_test_database(dir); }
  sqlite3* c() { return conn.get(); }

  // acceptRules as the dispatcher runs it: one transaction, rolled back on
  // failure.
  Result<nlohmann::json> accept(const nlohmann::json& envelope) {
    auto tx = db::Transaction::begin(c());
    EXPECT_TRUE(tx);
    auto r = accept_capture_rules(c(), envelope, signer.key());
    if (r) EXPECT_TRUE(tx->commit());
    return r;
  }
  // Commits only when the rate was taken; a refused one leaves the transaction to end uncommitted,
  // as in accept().
  Result<void> report(std::string_view version, double rate) {
    auto tx = db::Transaction::begin(c());
    auto r = record_rules_empty_rate(c(), version, rate);
    if (r) EXPECT_TRUE(tx->commit());
    return r;
  }
  std::string in_force() {
    auto r = active_capture_rules(c(), signer.key());
    // The streamed message is evaluated only when the expectation fails, so error() is not reached
    // on success. After a failure the empty string makes the caller's comparison fail too.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->value("ruleVersion", "") : "";
  }
  // Reads the flags directly, since in_force() yields a single package and could not reveal two
  // rows active at once.
  std::vector<std::string> active_rows() {
    return *db::query_list(c(), "SELECT rule_version FROM rule_cache WHERE is_active=1 ORDER BY rule_version",
                           [](const db::Statement& s) { return s.column_text(0); });
  }

  // Members are destroyed in reverse order, so the connection goes before the folder that holds
  // its file. Keep dir declared above conn.
  testing::TempDir dir;
  testing::TestConnection conn;
  TestSigner signer;
  const std::string built_in_version = built_in_rules()["ruleVersion"];
};

TEST_F(RulesDb, EmptyCacheServesTheBuiltInPackage) {
  auto r = active_capture_rules(c(), signer.key());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, built_in_rules());
  EXPECT_EQ(built_in_version, "2026.12.11.1");
  const auto& douyin = built_in_rules()["platforms"]["douyin"];
  // The counts pin the contents of the built-in package; adding or dropping a list entry there
  // means changing the number here. The 16 media hosts are the sum over both platforms.
  EXPECT_EQ(douyin["hosts"].size(), 4u);
  EXPECT_EQ(douyin["mediaHosts"].size() + built_in_rules()["platforms"]["xiaohongshu"]["mediaHosts"].size(), 16u);
  EXPECT_EQ(douyin["l1InterceptUrlPatterns"].size(), 31u);
  EXPECT_EQ(douyin["fieldPaths"].size(), 15u);
  EXPECT_EQ(built_in_rules()["platforms"]["xiaohongshu"]["fieldPaths"].size(), 18u);
}

TEST_F(RulesDb, InstallAndSupersede) {
  // Same time as the built-in package: accepted and in force.
  auto a = accept(signer.envelope(test_package("A", "2026-12-11T04:30:00Z")));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->value("ruleVersion", ""), "A");
  EXPECT_EQ(in_force(), "A");

  // Midnight at +08:00 is 16:00:00Z on the 11th, which makes B eleven and a half hours newer than
  // A. C below, at 15:59:59Z, misses B by one second.
  auto b = accept(signer.envelope(test_package("B", "2026-12-12T00:00:00+08:00")));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(in_force(), "B");
  EXPECT_EQ(active_rows(), std::vector<std::string>{"B"});

  // Older than the package in force, compared as instants.
  auto older = accept(signer.envelope(test_package("C", "2026-12-11T15:59:59Z")));
  EXPECT_EQ(message_of(older), "Older manifest");
  EXPECT_EQ(in_force(), "B");

  // The same envelope twice re-activates the same row (Ed25519 signatures
  // are deterministic, so the envelope text is identical).
  auto b2 = accept(signer.envelope(test_package("B", "2026-12-12T00:00:00+08:00")));
  ASSERT_TRUE(b2) << b2.error().message();
  EXPECT_EQ(active_rows(), std::vector<std::string>{"B"});

  // Same version, another envelope: refused, and the transaction leaves the
  // active row as it was.
  auto conflict = accept(signer.envelope(test_package("B", "2026-12-13T00:00:00Z")));
  // This envelope is dated a day later than the stored B, so its age cannot be the reason for the
  // refusal.
  EXPECT_EQ(message_of(conflict), "Conflicting rule version");
  EXPECT_EQ(active_rows(), std::vector<std::string>{"B"});
}

// Every package here is properly signed and dated after the built-in one, which leaves its content
// as the only ground for refusal. The database is shared by all cases, so an accepted package
// stays installed for those that follow.
TEST_F(RulesDb, PackageChecks) {
  struct Case {
    const char* name;
    nlohmann::json package;
    std::string expected;  // "" means accepted
  };
  auto with = [](auto edit) {
    nlohmann::json p = test_package("V", "2027-01-01T00:00:00Z");
    edit(p);
    return p;
  };
  // schemaVersion must be an integer: 1.0 equals 1 in value but is refused for its type. "*" marks
  // cases that must fail with any message.
  std::vector<Case> cases = {
      {"schema 1.0", with([](auto& p) { p["schemaVersion"] = 1.0; }), "Unsupported manifest"},
      {"schema 2", with([](auto& p) { p["schemaVersion"] = 2; }), "Unsupported manifest"},
      {"no xiaohongshu", with([](auto& p) { p["platforms"].erase("xiaohongshu"); }), "Unsupported manifest"},
      {"douyin an array", with([](auto& p) { p["platforms"]["douyin"] = nlohmann::json::array(); }),
       "Unsupported manifest"},
      {"payload an array", nlohmann::json::array(), "Missing ruleVersion"},
      {"numeric ruleVersion", with([](auto& p) { p["ruleVersion"] = 5; }), "Missing ruleVersion"},
      {"no publishedAt", with([](auto& p) { p.erase("publishedAt"); }), "Missing publishedAt"},
      {"bad publishedAt", with([](auto& p) { p["publishedAt"] = "yesterday"; }), "*"},
      {"enabled platform needs 1.5.4",
       with([](auto& p) { p["platforms"]["douyin"]["minDesktopVersion"] = "1.5.4"; }),
       "Update desktop before installing these rules"},
      {"enabled extra platform needs 2.0.0",
       with([](auto& p) { p["platforms"]["bilibili"] = {{"enabled", true}, {"minDesktopVersion", "2.0.0"}}; }),
       "Update desktop before installing these rules"},
      {"enabled without minDesktopVersion",
       with([](auto& p) { p["platforms"]["xiaohongshu"].erase("minDesktopVersion"); }), "Missing minDesktopVersion"},
      {"minDesktopVersion not semver", with([](auto& p) { p["platforms"]["douyin"]["minDesktopVersion"] = "1.5"; }),
       "*"},
      {"disabled platform needs 9.0.0", with([](auto& p) {
         // The minimum version counts only for enabled platforms, so even 9.0.0 does not block the
         // package once the platform is off.
         p["platforms"]["douyin"]["enabled"] = false;
         p["platforms"]["douyin"]["minDesktopVersion"] = "9.0.0";
       }),
       ""},
      {"pre-release of 1.5.3", with([](auto& p) { p["platforms"]["douyin"]["minDesktopVersion"] = "1.5.3-beta.1"; }),
       ""},
  };
  // Numbers the versions V1, V2 and so on. Under one shared name the second accepted case would be
  // the same version with another envelope and fail as a conflict. Its equal publishedAt is no
  // obstacle, because only older packages are refused.
  int n = 0;
  for (auto& c : cases) {
    // The tests run in this order because contains() must come before operator[], which would add
    // a null member to an object lacking it. Packages with a numeric or absent version keep their
    // fault.
    if (c.package.is_object() && c.package.contains("ruleVersion") && c.package["ruleVersion"] == "V") {
      c.package["ruleVersion"] = "V" + std::to_string(++n);
    }
    auto r = accept(signer.envelope(c.package));
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << message_of(r);
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.expected != "*") {
        EXPECT_EQ(r.error().message(), c.expected) << c.name;
      }
    }
  }
}

TEST_F(RulesDb, StoredPackagesThatMustNotBeInForce) {
  // An active row older than the built-in package is ignored.
  nlohmann::json old_envelope = signer.envelope(test_package("OLD", "2026-01-01T00:00:00Z"));
  // Rows are written by SQL to get past the checks in accept() and show that reading applies its
  // own.
  ASSERT_TRUE(db::execute(c(), "INSERT INTO rule_cache VALUES('OLD',?,1,0,'2026-01-01T00:00:00Z')",
                          old_envelope.dump()));
  EXPECT_EQ(in_force(), built_in_version);

  // A tampered active row (signature no longer verifies) yields the built-in
  // package without an error.
  nlohmann::json tampered = signer.envelope(test_package("NEW", "2027-01-01T00:00:00Z"));
  // Swaps in a payload dated one day later but keeps the old signature. Both dates are after the
  // built-in package, so age cannot explain why the row is passed over.
  tampered["payloadBase64"] = base::base64_encode(test_package("NEW", "2027-01-02T00:00:00Z").dump());
  ASSERT_TRUE(db::execute(c(), "UPDATE rule_cache SET envelope_json=? WHERE rule_version='OLD'", tampered.dump()));
  EXPECT_EQ(in_force(), built_in_version);

  // Signed with another key: the same.
  TestSigner stranger;
  // Both signers use the same default key id, so the id check passes and only the signature can
  // expose the other key.
  ASSERT_TRUE(db::execute(c(), "UPDATE rule_cache SET envelope_json=? WHERE rule_version='OLD'",
                          stranger.envelope(test_package("NEW", "2027-01-01T00:00:00Z")).dump()));
  EXPECT_EQ(in_force(), built_in_version);

  // A row that is not JSON is a database-layer error.
  ASSERT_TRUE(db::execute(c(), "UPDATE rule_cache SET envelope_json='{' WHERE rule_version='OLD'"));
  // Calls the function directly because in_force() would itself record a failure on an error
  // result.
  EXPECT_FALSE(active_capture_rules(c(), signer.key()));
}

TEST_F(RulesDb, RuleHealthRetiresAndRestores) {
  ASSERT_TRUE(accept(signer.envelope(test_package("R1", "2027-01-01T00:00:00Z"))));
  ASSERT_TRUE(accept(signer.envelope(test_package("R2", "2027-01-02T00:00:00Z"))));
  ASSERT_TRUE(accept(signer.envelope(test_package("R3", "2027-01-03T00:00:00Z"))));
  EXPECT_EQ(in_force(), "R3");

  // NaN compares false with both bounds, so a check that only looks for rates below 0 or above 1
  // would let it through.
  for (double bad : {-0.01, 1.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto r = report("R3", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid empty rate");
  }

  // Exactly the limit keeps the version.
  ASSERT_TRUE(report("R3", 0.4));
  EXPECT_EQ(in_force(), "R3");
  // Above the limit for a version that is not active only stores the rate.
  ASSERT_TRUE(report("R1", 0.9));
  EXPECT_EQ(in_force(), "R3");
  // The rate for the inactive R1 is stored, yet no rejection is recorded. That matters further
  // down, where R1 is still available to fall back on.
  EXPECT_EQ(*db::query_optional_int64(c(), "SELECT COUNT(*) FROM rule_state"), 0);
  EXPECT_DOUBLE_EQ(*db::query_one(c(), "SELECT empty_rate FROM rule_cache WHERE rule_version='R1'",
                                  [](const db::Statement& s) { return s.column_double(0); }),
                   0.9);

  // 0.41 for the active version retires it and restores the most recently
  // installed version that is not rejected.
  ASSERT_TRUE(report("R3", 0.41));
  // R2 was installed after R1, so it is restored first.
  EXPECT_EQ(in_force(), "R2");
  EXPECT_EQ(active_rows(), std::vector<std::string>{"R2"});

  // A rejected version is never installed again; accepting it is no error.
  auto again = accept(signer.envelope(test_package("R3", "2027-01-03T00:00:00Z")));
  ASSERT_TRUE(again) << again.error().message();
  // The reply carries the package in force, R2, instead of the R3 that was sent, so a caller
  // cannot take success to mean that its own package was installed.
  EXPECT_EQ(again->value("ruleVersion", ""), "R2");

  ASSERT_TRUE(report("R2", 1.0));
  // R1 takes over in spite of its stored 0.9, because that rate arrived while it was inactive. It
  // takes the new report of 0.5, also above 0.4, to retire it.
  EXPECT_EQ(in_force(), "R1");
  ASSERT_TRUE(report("R1", 0.5));
  // Nothing left: the built-in package is in force again.
  EXPECT_TRUE(active_rows().empty());
  EXPECT_EQ(in_force(), built_in_version);
  // The built-in version is never stored and cannot be retired.
  ASSERT_TRUE(report(built_in_version, 1.0));
  EXPECT_EQ(in_force(), built_in_version);
}

TEST_F(RulesDb, AcceptRulesOpReadsTheEnvelopeMember) {
  // With the release key nothing signed here verifies; a missing member is
  // null and fails at the key id.
  auto r = accept_rules_op(c(), nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Missing keyId");
  auto foreign = accept_rules_op(c(), {{"envelope", signer.envelope(test_package("X", "2027-01-01T00:00:00Z"))}});
  ASSERT_FALSE(foreign);
  // The envelope is correctly signed by its own key, but its key id is not the release one, and
  // the id is compared before the signature.
  EXPECT_EQ(foreign.error().message(), "Unknown signing key");
}

#ifdef VANTREL_TEST_BUILD
// The test window's setting for the stand-in's key: a plain id other than the
// release key's, a colon, and a valid Ed25519 key in strict Base64.
TEST(TestRulesKey, OnlyAWellFormedForeignKey) {
  TestSigner signer;
  const std::string key = signer.key().public_key_base64;
  auto parsed = parse_test_rules_key("rules-test:" + key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key_id, "rules-test");
  EXPECT_EQ(parsed->public_key_base64, key);

  std::string small_order(32, '\0');  // the identity point's encoding is 1 followed by zeros
  small_order[0] = 1;
  // Each entry breaks one rule. Cutting the key to 40 characters leaves well-formed Base64 that
  // decodes to 30 bytes, so it is the length that refuses it, while the extra "=" is a fault of
  // the encoding. The release key id is refused even with a valid key.
  const std::vector<std::string> refused = {
      "",
      key,
      ":" + key,
      "rules-test:",
      std::string(build::RULES_KEY_ID) + ":" + key,
      "rules test:" + key,
      "rules/test:" + key,
      std::string(65, 'k') + ":" + key,
      "rules-test:" + key.substr(0, 40),
      "rules-test:" + key + "=",
      "rules-test:" + base::base64_encode(small_order),
      "rules-test:" + base::base64_encode(std::string(31, 'a')),
  };
  for (const auto& setting : refused) EXPECT_FALSE(parse_test_rules_key(setting)) << setting;
}
#endif

}  // namespace
}  // namespace vantrel::trust
