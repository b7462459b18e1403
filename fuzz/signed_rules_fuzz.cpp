// Fuzzes the signed capture-rules envelope: JSON text in, verification with
// the release key and with a fixed key pair whose signatures the seed corpus
// carries, so mutations reach past the signature into the payload parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "trust/rules.h"

namespace {
// Public half of a throw-away key pair used only by this target's seeds.
constexpr std::string_view SEED_KEY = "23z1pvXafgvYmUp+5GWkhJ6aW0ug83mHdnVW/sVAblw=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = vantrel::base::parse_json(text);
  if (!envelope) return 0;
  auto release = vantrel::trust::release_rules_key();
  (void)vantrel::trust::verify_signed_envelope(*envelope, release.public_key_base64, release.key_id);
  (void)vantrel::trust::verify_signed_envelope(*envelope, SEED_KEY, "fuzz-seed");
  // The public key comes from the build, but feed the envelope's own members
  // in as the key too, so the key decoding sees hostile input.
  if (envelope->is_object()) {
    auto it = envelope->find("payloadBase64");
    if (it != envelope->end() && it->is_string()) {
      (void)vantrel::trust::verify_signed_envelope(*envelope, it->get<std::string>(), "fuzz-seed");
    }
  }
  return 0;
}
