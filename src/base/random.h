// Secure random numbers from libsodium (the operating system's generator).
// Every secret, token and identifier the program makes comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantrel::base {

// Fills `out` with random bytes.
void random_fill(std::span<std::uint8_t> out);

// `count` random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A uniformly distributed number in [0, upper_bound); 0 when upper_bound is 0.
std::uint32_t random_uniform(std::uint32_t upper_bound);

// `byte_count` random bytes written as 2 * byte_count lower-case hex digits.
std::string random_hex(std::size_t byte_count);

}  // namespace vantrel::base
