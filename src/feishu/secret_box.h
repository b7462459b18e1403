// Protecting the Feishu App Secret at rest, per user, so that a copied
// database carries nothing usable.
//
// The secret is encrypted with AES-256-GCM under a random 32-byte data key
// that lives outside the database: in the desktop's Secret Service (GNOME
// Keyring, KWallet) through libsecret when one answers on the session bus,
// else in the key file $XDG_CONFIG_HOME/Vantrel/secret.key (folder 0700, file
// 0600, created exclusively, never opened through a link, refused when its
// owner or mode is wrong). The stored text is
//   "vsec1:" <source> ":" Base64(nonce[12] | ciphertext | tag[16])
// with source "k" (Secret Service) or "f" (key file); the prefix is also the
// cipher's additional data, so a text cannot be moved to the other source.
// Every protection draws a fresh nonce. There is no compiled-in key and no
// clear-text fall-back: without a key a save fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::feishu {

inline constexpr std::string_view PROTECTED_SECRET_PREFIX = "vsec1:";
inline constexpr const char* SECRET_KEY_UNAVAILABLE = "无法保护飞书 App Secret：系统密钥不可用";

using DataKey = std::array<std::uint8_t, 32>;

enum class KeySource : char { secret_service = 'k', key_file = 'f' };

// Where the data key is kept and fetched.
class DataKeys {
 public:
  struct Config {
    // Ask the Secret Service (only when a session bus address is set).
    bool use_secret_service = true;
    // The key file; the standard place under $XDG_CONFIG_HOME when empty.
    std::optional<std::filesystem::path> key_file;
    // How long one Secret Service call may take before it is cancelled.
    std::chrono::milliseconds service_timeout{std::chrono::seconds(5)};
  };

  DataKeys();
  explicit DataKeys(Config config);

  // The key to protect with: the Secret Service's (made there when missing),
  // else the key file's (made when missing). Fails with
  // SECRET_KEY_UNAVAILABLE when neither can be had.
  Result<std::pair<KeySource, DataKey>> key_for_saving();
  // The existing key of one source; never makes one.
  std::optional<DataKey> key_for_reading(KeySource source);

  // The key file's path as configured.
  Result<std::filesystem::path> key_file_path() const;

 private:
  std::optional<DataKey> service_key(bool create);
  Result<DataKey> file_key(bool create);

  Config config_;
  std::mutex mutex_;
  std::optional<DataKey> service_cached_;
  std::optional<DataKey> file_cached_;
  // After a Secret Service failure it is left alone for a while, so that a
  // locked or absent service does not slow every poll of the page.
  std::optional<std::chrono::steady_clock::time_point> service_failed_at_;
};

// The process-wide keys, or what a test installed.
DataKeys& data_keys();
void set_data_keys_for_testing(DataKeys* keys);

// The protected text of `secret` (non-empty).
Result<std::string> protect_secret(std::string_view secret, DataKeys& keys = data_keys());

struct StoredSecret {
  enum class Kind { clear, decrypted, undecryptable } kind = Kind::clear;
  std::string value;  // the secret itself unless undecryptable
};

// Reads a stored `appSecret`: a text without the prefix is a secret written
// in the clear (kept as it is); a protected text is decrypted, or reported
// undecryptable (wrong key, missing key, tampered text).
StoredSecret unprotect_secret(std::string_view stored, DataKeys& keys = data_keys());

// AES-256-GCM with `aad`; exposed for the tests.
std::string seal_with_key(const DataKey& key, std::string_view aad, std::string_view plain);
std::optional<std::string> open_with_key(const DataKey& key, std::string_view aad, std::string_view sealed);

}  // namespace vantrel::feishu
