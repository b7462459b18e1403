// Test-side signing of capture-rule packages with key pairs made at run time.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "trust/rules.h"

namespace vantrel::testing {

// Makes a new Ed25519 key pair on construction and turns packages into signed envelopes for the
// rules code to verify. A JSON package is dumped to text, the text is signed, and text and
// signature are stored in Base64 beside the key id. key() hands out the matching public half for
// the verifier.
struct TestSigner {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::string key_id = "rules-test-key";

  TestSigner() {
    // libsodium must be initialised before keys are made; a repeated call returns 1, so only a
    // negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }

  trust::RulesKey key() const { return trust::RulesKey{key_id, base::base64_encode(public_key)}; }

  std::array<std::uint8_t, crypto_sign_BYTES> sign(std::string_view payload) const {
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key.data());
    return sig;
  }

  nlohmann::json envelope_of_text(std::string_view payload) const {
    // The signature covers the raw payload bytes, not their Base64 form.
    return nlohmann::json{{"keyId", key_id},
                          {"payloadBase64", base::base64_encode(payload)},
                          {"signatureEd25519", base::base64_encode(sign(payload))}};
  }
  nlohmann::json envelope(const nlohmann::json& package) const { return envelope_of_text(package.dump()); }
};

// A valid package: the built-in one with another version and time.
inline nlohmann::json test_package(std::string version, std::string published_at) {
  nlohmann::json package = trust::built_in_rules();
  package["ruleVersion"] = std::move(version);
  package["publishedAt"] = std::move(published_at);
  return package;
}

}  // namespace vantrel::testing
