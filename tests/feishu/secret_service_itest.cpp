// The data key in a real Secret Service (gnome-keyring on a private session
// bus; the ctest entry feishu_secret_service sets that up and runs these with
// VANTREL_SECRET_SERVICE_TEST=1), and the key file when no bus answers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "feishu/secret_box.h"
#include "support/temp_dir.h"

namespace vantrel::feishu {
namespace {

TEST(SecretService, KeepsTheDataKeyInTheKeyring) {
  if (std::getenv("VANTREL_SECRET_SERVICE_TEST") == nullptr) GTEST_SKIP() << "needs a session bus with a keyring";
  testing::TempDir dir;
  const auto key_file = dir / "Vantrel" / "secret.key";
  DataKeys writer(DataKeys::Config{true, key_file, std::chrono::seconds(10)});
  // Nothing but the key read earlier serves a protection.
  EXPECT_EQ(protect_secret("keyring-secret", writer).error().message(), SECRET_KEY_UNAVAILABLE);
  ASSERT_TRUE(writer.unlock(true));
  auto sealed = protect_secret("keyring-secret", writer);
  ASSERT_TRUE(sealed) << sealed.error().chain();
  EXPECT_TRUE(sealed->starts_with("vsec1:k:")) << *sealed;
  EXPECT_FALSE(std::filesystem::exists(key_file));

  // Another process (nothing cached) finds the same key there.
  DataKeys reader(DataKeys::Config{true, key_file, std::chrono::seconds(10)});
  EXPECT_EQ(unprotect_secret(*sealed, reader).kind, StoredSecret::Kind::locked);  // not looked up yet
  reader.look_up();
  StoredSecret read = unprotect_secret(*sealed, reader);
  EXPECT_EQ(read.kind, StoredSecret::Kind::decrypted);
  EXPECT_EQ(read.value, "keyring-secret");

  // Without the Secret Service that text cannot be read.
  DataKeys file_only(DataKeys::Config{false, key_file, std::chrono::seconds(1)});
  EXPECT_EQ(unprotect_secret(*sealed, file_only).kind, StoredSecret::Kind::undecryptable);
}

TEST(SecretServiceAbsent, FallsBackToTheKeyFile) {
  // A bus address where nothing listens: libsecret fails at once.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  testing::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  const auto key_file = dir / "Vantrel" / "secret.key";
  DataKeys keys(DataKeys::Config{true, key_file, std::chrono::seconds(5)});
  keys.look_up();
  auto sealed = protect_secret("file-secret", keys);
  if (restore) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", restore->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(sealed) << sealed.error().chain();
  EXPECT_TRUE(sealed->starts_with("vsec1:f:")) << *sealed;
  EXPECT_TRUE(std::filesystem::exists(key_file));
  DataKeys reader(DataKeys::Config{false, key_file, std::chrono::seconds(1)});
  EXPECT_EQ(unprotect_secret(*sealed, reader).value, "file-secret");
}

TEST(SealWithKey, AuthenticatesTextAndPrefix) {
  DataKey key{};
  key[0] = 1;
  const std::string sealed = seal_with_key(key, "vsec1:f:", "abc");
  EXPECT_EQ(sealed.size(), 12u + 3u + 16u);
  EXPECT_EQ(open_with_key(key, "vsec1:f:", sealed), "abc");
  EXPECT_EQ(open_with_key(key, "vsec1:k:", sealed), std::nullopt);
  DataKey other = key;
  other[1] = 2;
  EXPECT_EQ(open_with_key(other, "vsec1:f:", sealed), std::nullopt);
  EXPECT_EQ(open_with_key(key, "vsec1:f:", sealed.substr(0, 20)), std::nullopt);
  EXPECT_NE(seal_with_key(key, "vsec1:f:", "abc"), sealed);  // a fresh nonce each time
}

}  // namespace
}  // namespace vantrel::feishu
