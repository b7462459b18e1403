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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::feishu {

inline constexpr std::string_view PROTECTED_SECRET_PREFIX = "vsec1:";
inline constexpr const char* SECRET_KEY_UNAVAILABLE = "无法保护飞书 App Secret：系统密钥不可用";
inline constexpr const char* SECRET_SERVICE_TIMEOUT = "系统钥匙环没有及时回应，飞书 App Secret 暂不可用。请解锁钥匙环后重试";
inline constexpr const char* SECRET_SERVICE_LOCKED = "系统钥匙环未解锁，飞书 App Secret 暂不可用。请解锁钥匙环后重试";

using DataKey = std::array<std::uint8_t, 32>;

enum class KeySource : char { secret_service = 'k', key_file = 'f' };

// What this run knows of the data key in the Secret Service.
enum class ServiceKey {
  unknown,     // not asked yet, or the answer is still outstanding
  no_service,  // no session bus, no Secret Service, or it failed: the key file serves
  absent,      // the service answered and holds no key of ours
  locked,      // our key is there but its keyring is locked (or the unlock was refused)
  ready,       // read in this run and kept in memory
};

// Where the data key is kept and fetched.
//
// A Secret Service call can wait on an unlock prompt that never returns, so
// none is made from under the database lock: the callers get the key ready
// first (`look_up` for the poll, never prompting; `unlock` for a user's
// action, prompting at most once) and everything under the lock uses only
// what that left in memory. Each call runs on a thread of its own and is given
// up on after its time; a call given up on stays the one call in flight until
// it returns, so prompts never pile up.
class DataKeys {
 public:
  struct Config {
    // Ask the Secret Service (only when a session bus address is set).
    bool use_secret_service = true;
    // The key file; the standard place under $XDG_CONFIG_HOME when empty.
    std::optional<std::filesystem::path> key_file;
    // How long a call that cannot prompt may take.
    std::chrono::milliseconds service_timeout{std::chrono::seconds(5)};
    // How long a call that may show the unlock prompt may take (the user
    // types a password meanwhile).
    std::chrono::milliseconds unlock_timeout{std::chrono::seconds(60)};
  };

  DataKeys();
  explicit DataKeys(Config config);
  ~DataKeys();
  DataKeys(const DataKeys&) = delete;
  DataKeys& operator=(const DataKeys&) = delete;

  // Never under the database lock. Learns without prompting whether the
  // service holds our key and reads it when its keyring is open. Waits only
  // for a call it starts itself (at most `service_timeout`), never for one
  // already in flight, and asks again only now and then.
  void look_up();
  // Never under the database lock; for a user's action. Reads the key,
  // unlocking its keyring (one prompt) when it is locked; with `create`,
  // makes the key when the service has none. Fails with
  // SECRET_SERVICE_TIMEOUT or SECRET_SERVICE_LOCKED; succeeds when there is
  // no service (the key file serves) or, without `create`, no key.
  Result<void> unlock(bool create);

  // Under the database lock as well: these never call the Secret Service.
  // The key to protect with: the Secret Service's when this run has it, the
  // key file's (made when missing) when there is no service. Fails with
  // SECRET_SERVICE_TIMEOUT or SECRET_SERVICE_LOCKED when the service holds
  // a key this run could not read, else SECRET_KEY_UNAVAILABLE.
  Result<std::pair<KeySource, DataKey>> key_for_saving();
  // The existing key of one source; never makes one.
  std::optional<DataKey> key_for_reading(KeySource source);
  // Whether this run holds the Secret Service's key in memory.
  bool service_key_in_memory();
  // Whether the Secret Service may hold a key this run has not read (locked,
  // not answered yet, or the call was given up on).
  bool service_key_pending();

  // The key file's path as configured.
  Result<std::filesystem::path> key_file_path() const;

 private:
  struct Call;
  bool service_wanted() const;
  void absorb_finished_locked();
  std::shared_ptr<Call> start_call_locked(int mode);
  bool wait_for(const std::shared_ptr<Call>& call, std::chrono::milliseconds timeout);
  Result<DataKey> file_key(bool create);

  Config config_;
  // Guards the fields below; never held while waiting on the service.
  std::mutex mutex_;
  ServiceKey service_ = ServiceKey::unknown;
  bool gave_up_ = false;  // the last action's call ran out of time
  std::optional<DataKey> service_cached_;
  std::optional<DataKey> file_cached_;
  std::optional<std::chrono::steady_clock::time_point> looked_at_;
  std::shared_ptr<Call> in_flight_;
};

// The process-wide keys, or what a test installed.
DataKeys& data_keys();
void set_data_keys_for_testing(DataKeys* keys);

// The protected text of `secret` (non-empty).
Result<std::string> protect_secret(std::string_view secret, DataKeys& keys = data_keys());

struct StoredSecret {
  enum class Kind { clear, decrypted, locked, undecryptable } kind = Kind::clear;
  std::string value;  // the secret itself when clear or decrypted
};

// Reads a stored `appSecret`: a text without the prefix is a secret written
// in the clear (kept as it is); a protected text is decrypted, reported
// locked (its key is in the Secret Service, which this run has not read yet),
// or undecryptable (wrong key, missing key, tampered text). Never calls the
// Secret Service.
StoredSecret unprotect_secret(std::string_view stored, DataKeys& keys = data_keys());

// AES-256-GCM with `aad`; exposed for the tests.
std::string seal_with_key(const DataKey& key, std::string_view aad, std::string_view plain);
std::optional<std::string> open_with_key(const DataKey& key, std::string_view aad, std::string_view sealed);

}  // namespace vantrel::feishu
