// OpenSSL EVP SHA-256. A context that cannot be made or initialised means
// memory is exhausted, which is reported like any failed allocation.
#include "base/sha256.h"

#include <new>
#include <utility>

#include <openssl/evp.h>

namespace vantrel::base {
namespace {

// Wraps an OpenSSL digest context that is ready for input from construction on: update feeds it,
// and finish takes the digest and re-initialises it for the next message. A move leaves the source
// with a null context, fit for destruction or for being assigned to.
EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  ctx_ = ctx;
  init(ctx);
}

// Freeing null does nothing, so a moved-from object can be destroyed.
Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len);
  // A finalised context takes no more input until it is initialised again.
  init(as_ctx(ctx_));
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High four bits first: 0xA5 gives "a5".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace vantrel::base
