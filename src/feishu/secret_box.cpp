// Secret protection: libsecret for the Secret Service, POSIX calls for the
// key file, OpenSSL EVP for AES-256-GCM. A Secret Service call runs on a
// helper thread with a GCancellable, so a locked keyring waiting on a prompt
// is cancelled after the configured time instead of holding the caller (a
// save runs under the database lock).
#include "feishu/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/random.h"

namespace vantrel::feishu {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr auto SERVICE_RETRY_AFTER = std::chrono::seconds(60);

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

// Runs `call` on its own thread; cancels it once `timeout` has passed and
// then waits for it to return (a cancelled libsecret call returns promptly).
template <class T>
std::optional<T> with_cancel_timeout(std::chrono::milliseconds timeout, std::function<std::optional<T>(GCancellable*)> call) {
  GCancellable* cancellable = g_cancellable_new();
  std::promise<std::optional<T>> promise;
  auto future = promise.get_future();
  std::thread worker([&] {
    try {
      promise.set_value(call(cancellable));
    } catch (...) {
      promise.set_value(std::nullopt);
    }
  });
  if (future.wait_for(timeout) != std::future_status::ready) g_cancellable_cancel(cancellable);
  worker.join();
  g_object_unref(cancellable);
  return future.get();
}

std::optional<std::string> service_lookup(GCancellable* cancellable) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(data_key_schema(), cancellable, &error, "purpose", DATA_KEY_PURPOSE,
                                            nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  // Found nothing: an empty text tells "answered, no key" from a failure.
  std::string out = text != nullptr ? std::string(text) : std::string();
  if (text != nullptr) secret_password_free(text);
  return out;
}

bool service_store(GCancellable* cancellable, const std::string& text) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(data_key_schema(), SECRET_COLLECTION_DEFAULT, "Vantrel 数据密钥",
                                           text.c_str(), cancellable, &error, "purpose", DATA_KEY_PURPOSE, nullptr);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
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

DataKeys::DataKeys() : DataKeys(Config{}) {}
DataKeys::DataKeys(Config config) : config_(std::move(config)) {}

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

std::optional<DataKey> DataKeys::service_key(bool create) {
  if (service_cached_) return service_cached_;
  if (!config_.use_secret_service) return std::nullopt;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || bus[0] == '\0') return std::nullopt;
  if (service_failed_at_ && std::chrono::steady_clock::now() - *service_failed_at_ < SERVICE_RETRY_AFTER) {
    return std::nullopt;
  }
  auto found = with_cancel_timeout<std::string>(config_.service_timeout, service_lookup);
  if (found && !found->empty()) {
    if (auto key = key_from_text(*found)) return service_cached_ = key;
  }
  if (!found) {
    service_failed_at_ = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  if (!create || !found->empty()) return std::nullopt;  // a key of the wrong form is never replaced
  const std::string text = base::base64_encode(std::span<const std::uint8_t>(random_key()));
  auto stored = with_cancel_timeout<bool>(config_.service_timeout, [&](GCancellable* c) -> std::optional<bool> {
    return service_store(c, text) ? std::optional<bool>(true) : std::nullopt;
  });
  if (!stored) {
    service_failed_at_ = std::chrono::steady_clock::now();
    return std::nullopt;
  }
  // Read back: when two instances made a key at once, the one kept wins.
  auto again = with_cancel_timeout<std::string>(config_.service_timeout, service_lookup);
  if (!again) return std::nullopt;
  if (auto key = key_from_text(*again)) return service_cached_ = key;
  return std::nullopt;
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
  if (auto key = service_key(true)) return std::pair{KeySource::secret_service, *key};
  auto key = file_key(true);
  if (!key) return fail(key.error().context(SECRET_KEY_UNAVAILABLE));
  return std::pair{KeySource::key_file, *key};
}

std::optional<DataKey> DataKeys::key_for_reading(KeySource source) {
  std::lock_guard lock(mutex_);
  if (source == KeySource::secret_service) return service_key(false);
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
  if (!key) return undecryptable;
  auto plain = open_with_key(*key, stored.substr(0, PROTECTED_SECRET_PREFIX.size() + 2),
                             std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (!plain) return undecryptable;
  return {StoredSecret::Kind::decrypted, std::move(*plain)};
}

}  // namespace vantrel::feishu
