// Secret protection: libsecret for the Secret Service, POSIX calls for the
// key file, OpenSSL EVP for AES-256-GCM.
//
// A Secret Service call runs on a detached thread of its own. The caller
// waits for it only up to a time-out and then goes on without it; the call is
// never joined and not cancelled. Cancelling one that sits on an unlock prompt
// means dismissing the prompt through the very service that does not answer
// (and has been seen to take gnome-keyring down), while a prompt left up can
// still be answered late: the call then returns the key, and the next caller
// takes it in. Until it ends it stays the one call in flight, so a second
// prompt is never stacked on it.
#include "feishu/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/random.h"

namespace vantrel::feishu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// How often the poll asks again while the key is not in memory (a keyring
// may be unlocked by the desktop meanwhile).
constexpr auto LOOK_AGAIN_AFTER = std::chrono::seconds(10);

std::atomic<DataKeys*> g_test_keys{nullptr};

const SecretSchema* data_key_schema() {
  static const SecretSchema schema = {"com.vantrel.desktop.DataKey",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
constexpr const char* DATA_KEY_PURPOSE = "feishu-app-secret";

std::optional<DataKey> key_from_text(std::string_view text) {
  auto bytes = base::base64_decode_strict(text);
  if (!bytes || bytes->size() != DataKey{}.size()) return std::nullopt;
  DataKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

DataKey random_key() {
  DataKey key{};
  base::random_fill(key);
  return key;
}

// What one Secret Service call found.
struct ServiceAnswer {
  ServiceKey state = ServiceKey::no_service;
  std::optional<DataKey> key;
};

enum CallMode { LOOK = 0, UNLOCK = 1, CREATE = 2 };

// The first usable key among items whose secrets were loaded.
std::optional<DataKey> key_of_items(GList* items) {
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    const gchar* text = secret_value_get_text(value);
    std::optional<DataKey> key = text != nullptr ? key_from_text(text) : std::nullopt;
    secret_value_unref(value);
    if (key) return key;
  }
  return std::nullopt;
}

// Every item of ours, the secrets of those in unlocked keyrings loaded.
// Nothing here unlocks, so no prompt is shown; an item that comes back
// without its secret is one in a locked keyring.
GList* search_items(SecretService* service, GError** error) {
  GHashTable* attributes = secret_attributes_build(data_key_schema(), "purpose", DATA_KEY_PURPOSE, nullptr);
  GList* items = secret_service_search_sync(service, data_key_schema(), attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, error);
  g_hash_table_unref(attributes);
  return items;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

// One conversation with the Secret Service; runs on the call's own thread.
ServiceAnswer ask_service(int mode) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return {};
  }
  ServiceAnswer answer;
  GList* items = search_items(service, &error);
  if (error != nullptr) {
    g_error_free(error);
    free_items(items);
    g_object_unref(service);
    return {};
  }
  GList* locked = nullptr;
  for (GList* at = items; at != nullptr; at = at->next) {
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(at->data));
    if (value == nullptr) {
      locked = g_list_prepend(locked, at->data);
    } else {
      secret_value_unref(value);
    }
  }
  if (auto key = key_of_items(items)) {
    answer = {ServiceKey::ready, key};
  } else if (items != nullptr) {
    if (locked == nullptr) {
      answer = {};  // only keys of the wrong form: never replaced, the key file serves
    } else if (mode == LOOK) {
      answer = {ServiceKey::locked, std::nullopt};
    } else {
      // The one prompt of this action.
      GList* opened = nullptr;
      secret_service_unlock_sync(service, locked, nullptr, &opened, &error);
      if (error != nullptr) g_error_free(error);
      error = nullptr;
      answer = {ServiceKey::locked, std::nullopt};
      if (opened != nullptr) {
        GList* again = search_items(service, &error);
        if (error != nullptr) g_error_free(error);
        if (auto key = key_of_items(again)) answer = {ServiceKey::ready, key};
        free_items(again);
      }
      free_items(opened);
    }
  } else if (mode == CREATE) {
    const std::string text = base::base64_encode(std::span<const std::uint8_t>(random_key()));
    // Storing into a locked default keyring shows its unlock prompt.
    const gboolean stored =
        secret_password_store_sync(data_key_schema(), SECRET_COLLECTION_DEFAULT, "Vantrel 数据密钥", text.c_str(),
                                   nullptr, &error, "purpose", DATA_KEY_PURPOSE, nullptr);
    if (error != nullptr) g_error_free(error);
    error = nullptr;
    if (stored) {
      // Read back: when two instances made a key at once, the one kept wins.
      GList* again = search_items(service, &error);
      if (error != nullptr) g_error_free(error);
      if (auto key = key_of_items(again)) answer = {ServiceKey::ready, key};
      free_items(again);
    }
  } else {
    answer = {ServiceKey::absent, std::nullopt};
  }
  g_list_free(locked);
  free_items(items);
  g_object_unref(service);
  return answer;
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Our own folder, not a link, not open to others.
Result<void> check_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text(folder.string()));
  if (!S_ISDIR(st.st_mode)) return fail("Key folder is not a plain folder");
  if (st.st_uid != ::getuid()) return fail("Key folder belongs to another user");
  if ((st.st_mode & 077) != 0) return fail("Key folder is open to other users");
  return {};
}

Result<DataKey> read_key_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(file.string()));
  struct stat st {};
  DataKey key{};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = errno_text(file.string());
  } else if (!S_ISREG(st.st_mode)) {
    problem = "Key file is not a regular file";
  } else if (st.st_uid != ::getuid()) {
    problem = "Key file belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    problem = "Key file is open to other users";
  } else if (st.st_size != static_cast<off_t>(key.size())) {
    problem = "Key file has the wrong size";
  } else {
    std::size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != key.size()) problem = "Key file is short";
  }
  ::close(fd);
  if (!problem.empty()) return fail(problem);
  return key;
}

// Writes a new key under a temporary name and links it into place, so a
// reader never sees half a key and a concurrent maker's key is never replaced.
Result<void> publish_new_key_file(const fs::path& file) {
  const fs::path temp = file.parent_path() / (".secret.key." + base::random_hex(8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(temp.string()));
  const DataKey key = random_key();
  std::size_t put = 0;
  bool ok = true;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  const int saved = errno;
  ::unlink(temp.c_str());
  if (!ok) {
    errno = saved;
    return fail(errno_text(file.string()));
  }
  return {};
}

}  // namespace

// One Secret Service call, shared by its thread and whoever waits for it.
struct DataKeys::Call {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  ServiceAnswer answer;
};

DataKeys::DataKeys() : DataKeys(Config{}) {}
DataKeys::DataKeys(Config config) : config_(std::move(config)) {}
DataKeys::~DataKeys() = default;

Result<fs::path> DataKeys::key_file_path() const {
  if (config_.key_file) return *config_.key_file;
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_folder()) {
    base = fs::path(*home) / ".config";
  } else {
    return fail("No home folder for the key file");
  }
  return base / "Vantrel" / "secret.key";
}

bool DataKeys::service_wanted() const {
  if (!config_.use_secret_service) return false;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && bus[0] != '\0';
}

void DataKeys::absorb_finished_locked() {
  if (!in_flight_) return;
  std::lock_guard call_lock(in_flight_->mutex);
  if (!in_flight_->done) return;
  const ServiceAnswer& answer = in_flight_->answer;
  if (answer.key) service_cached_ = answer.key;
  // A late "locked" does not undo a key read meanwhile.
  if (!service_cached_ || answer.state == ServiceKey::ready) service_ = answer.state;
  gave_up_ = false;
  in_flight_.reset();
}

std::shared_ptr<DataKeys::Call> DataKeys::start_call_locked(int mode) {
  auto call = std::make_shared<Call>();
  in_flight_ = call;
  std::thread([call, mode] {
    ServiceAnswer answer;
    try {
      answer = ask_service(mode);
    } catch (...) {
      answer = {};
    }
    std::lock_guard lock(call->mutex);
    call->answer = answer;
    call->done = true;
    call->done_cv.notify_all();
  }).detach();
  return call;
}

bool DataKeys::wait_for(const std::shared_ptr<Call>& call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(call->mutex);
  return call->done_cv.wait_for(lock, timeout, [&] { return call->done; });
}

void DataKeys::look_up() {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mutex_);
    absorb_finished_locked();
    if (service_cached_ || in_flight_ || !service_wanted()) return;
    const auto now = std::chrono::steady_clock::now();
    if (service_ != ServiceKey::unknown && looked_at_ && now - *looked_at_ < LOOK_AGAIN_AFTER) return;
    looked_at_ = now;
    call = start_call_locked(LOOK);
  }
  // Not answered in time: the poll goes on with what it knows, and a later
  // one takes the answer in.
  if (!wait_for(call, config_.service_timeout)) return;
  std::lock_guard lock(mutex_);
  absorb_finished_locked();
}

Result<void> DataKeys::unlock(bool create) {
  std::shared_ptr<Call> call;
  const auto deadline = std::chrono::steady_clock::now() + config_.unlock_timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  // Not answered before the deadline: the action fails, and a later poll
  // takes the call's answer in.
  auto give_up = [&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    gave_up_ = true;
    return fail(SECRET_SERVICE_TIMEOUT);
  };
  {
    std::lock_guard lock(mutex_);
    absorb_finished_locked();
    if (service_cached_ || !service_wanted()) return {};
    call = in_flight_;
  }
  // A call still in flight (perhaps showing its prompt) is waited for, not
  // joined by a second prompt.
  if (call && !wait_for(call, left())) return give_up();
  {
    std::lock_guard lock(mutex_);
    absorb_finished_locked();
    if (service_cached_) return {};
    if (in_flight_) {
      // Another action started one meanwhile; it answers for this one too.
      call = in_flight_;
    } else {
      call = start_call_locked(create ? CREATE : UNLOCK);
    }
  }
  if (!wait_for(call, left())) return give_up();
  std::lock_guard lock(mutex_);
  absorb_finished_locked();
  if (service_cached_) return {};
  if (service_ == ServiceKey::locked) return fail(SECRET_SERVICE_LOCKED);
  return {};
}

bool DataKeys::service_key_in_memory() {
  std::lock_guard lock(mutex_);
  absorb_finished_locked();
  return service_cached_.has_value();
}

bool DataKeys::service_key_pending() {
  std::lock_guard lock(mutex_);
  absorb_finished_locked();
  if (service_cached_ || !service_wanted()) return false;
  return service_ == ServiceKey::unknown || service_ == ServiceKey::locked || gave_up_ || in_flight_ != nullptr;
}

Result<DataKey> DataKeys::file_key(bool create) {
  if (file_cached_) return *file_cached_;
  auto file = key_file_path();
  if (!file) return fail(file.error());
  struct stat st {};
  const bool missing = ::lstat(file->c_str(), &st) != 0 && errno == ENOENT;
  auto key = read_key_file(*file);
  if (!key && create && missing) {
    const fs::path folder = file->parent_path();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(folder.string()));
    if (auto ok = check_private_folder(folder); !ok) return fail(ok.error());
    if (auto made = publish_new_key_file(*file); !made) return fail(made.error());
    key = read_key_file(*file);
  } else if (key) {
    if (auto ok = check_private_folder(file->parent_path()); !ok) return fail(ok.error());
  }
  if (!key) return fail(key.error());
  file_cached_ = *key;
  return *key;
}

Result<std::pair<KeySource, DataKey>> DataKeys::key_for_saving() {
  std::lock_guard lock(mutex_);
  absorb_finished_locked();
  if (service_cached_) return std::pair{KeySource::secret_service, *service_cached_};
  if (service_wanted() && service_ != ServiceKey::no_service) {
    // The service holds (or may hold) a key this run has not read; a key
    // file made now would split the secrets over two keys.
    if (gave_up_) return fail(SECRET_SERVICE_TIMEOUT);
    if (service_ == ServiceKey::locked) return fail(SECRET_SERVICE_LOCKED);
    return fail(SECRET_KEY_UNAVAILABLE);
  }
  auto key = file_key(true);
  if (!key) return fail(key.error().context(SECRET_KEY_UNAVAILABLE));
  return std::pair{KeySource::key_file, *key};
}

std::optional<DataKey> DataKeys::key_for_reading(KeySource source) {
  std::lock_guard lock(mutex_);
  if (source == KeySource::secret_service) {
    absorb_finished_locked();
    return service_cached_;
  }
  auto key = file_key(false);
  if (!key) return std::nullopt;
  return *key;
}

DataKeys& data_keys() {
  if (DataKeys* installed = g_test_keys.load(std::memory_order_acquire)) return *installed;
  static DataKeys program_keys;
  return program_keys;
}

void set_data_keys_for_testing(DataKeys* keys) { g_test_keys.store(keys, std::memory_order_release); }

std::string seal_with_key(const DataKey& key, std::string_view aad, std::string_view plain) {
  std::vector<std::uint8_t> nonce = base::random_bytes(NONCE_BYTES);
  std::string out(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.resize(NONCE_BYTES + plain.size() + TAG_BYTES);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int total = 0;
  auto* cipher_out = reinterpret_cast<unsigned char*>(out.data() + NONCE_BYTES);
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, cipher_out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, cipher_out + total, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_BYTES, cipher_out + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  return out;
}

std::optional<std::string> open_with_key(const DataKey& key, std::string_view aad, std::string_view sealed) {
  if (sealed.size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
  const std::size_t n = sealed.size() - NONCE_BYTES - TAG_BYTES;
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const auto* cipher = nonce + NONCE_BYTES;
  std::string tag(sealed.substr(NONCE_BYTES + n));
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1;
  int final_len = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

Result<std::string> protect_secret(std::string_view secret, DataKeys& keys) {
  auto key = keys.key_for_saving();
  if (!key) return fail(key.error());
  std::string prefix(PROTECTED_SECRET_PREFIX);
  prefix += static_cast<char>(key->first);
  prefix += ':';
  std::string sealed = seal_with_key(key->second, prefix, secret);
  if (sealed.empty()) return fail(SECRET_KEY_UNAVAILABLE);
  return prefix + base::base64_encode(sealed);
}

StoredSecret unprotect_secret(std::string_view stored, DataKeys& keys) {
  if (!stored.starts_with(PROTECTED_SECRET_PREFIX)) return {StoredSecret::Kind::clear, std::string(stored)};
  const StoredSecret undecryptable{StoredSecret::Kind::undecryptable, {}};
  std::string_view rest = stored.substr(PROTECTED_SECRET_PREFIX.size());
  if (rest.size() < 2 || rest[1] != ':') return undecryptable;
  const char source = rest[0];
  if (source != static_cast<char>(KeySource::secret_service) && source != static_cast<char>(KeySource::key_file)) {
    return undecryptable;
  }
  auto sealed = base::base64_decode_strict(rest.substr(2));
  if (!sealed) return undecryptable;
  auto key = keys.key_for_reading(static_cast<KeySource>(source));
  if (!key) {
    if (source == static_cast<char>(KeySource::secret_service) && keys.service_key_pending()) {
      return {StoredSecret::Kind::locked, {}};
    }
    return undecryptable;
  }
  auto plain = open_with_key(*key, stored.substr(0, PROTECTED_SECRET_PREFIX.size() + 2),
                             std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (!plain) return undecryptable;
  return {StoredSecret::Kind::decrypted, std::move(*plain)};
}

}  // namespace vantrel::feishu
