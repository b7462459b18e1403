// libsodium's generator, initialised once per process. If libsodium cannot
// start there is no safe source of secrets, so the process stops rather than
// hand out predictable values.
#include "base/random.h"

#include <cstdlib>

#include <sodium.h>

namespace vantrel::base {
namespace {

void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_fill(out);
  return out;
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
  ensure_sodium();
  if (upper_bound == 0) return 0;
  return randombytes_uniform(upper_bound);
}

std::string random_hex(std::size_t byte_count) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = random_bytes(byte_count);
  std::string out;
  out.reserve(byte_count * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace vantrel::base
