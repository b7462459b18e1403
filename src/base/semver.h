// Semantic versions in the strict syntax of Semantic Versioning 2.0.0:
// MAJOR.MINOR.PATCH (decimal, no leading zeros, each fits in 64 bits), then
// optionally "-" and dot-separated pre-release identifiers, then optionally
// "+" and dot-separated build metadata; nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::vector<std::string> build;

  std::string text() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Errors are short English texts naming the fault.
Result<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` orders below, equal to or above `b`.
// Order: major, minor, patch numerically; then pre-release (a version without
// one is above the same version with one; identifiers left to right, numeric
// ones by value and below alphanumeric ones, alphanumeric ones in ASCII
// order, a longer list above its prefix); then build metadata, which also
// counts: none is below some; numeric identifiers by value ignoring leading
// zeros and, when equal, fewer digits first; otherwise as for pre-release.
int compare_semver(const SemVer& a, const SemVer& b);

// The Semantic Versioning precedence: as compare_semver but build metadata
// is ignored.
int compare_semver_precedence(const SemVer& a, const SemVer& b);

}  // namespace vantrel::base
