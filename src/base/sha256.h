// SHA-256 through OpenSSL, whole or in pieces (files are hashed while they are
// streamed to disk).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantrel::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // The digest of everything fed so far; the object then starts afresh.
  Sha256Digest finish();
  // finish() as 64 lower-case hex digits.
  std::string finish_hex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX*, kept out of the header
};

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace vantrel::base
