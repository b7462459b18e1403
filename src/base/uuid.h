// UUIDs: the program's identifiers are random version-4 UUIDs written as 36
// lower-case characters (8-4-4-4-12 hex digits joined by hyphens). Parsing
// accepts the usual textual forms from outside, in either letter case:
//   67e5504410b1426f9247bb680e5fe0c8
//   67e55044-10b1-426f-9247-bb680e5fe0c8
//   {67e55044-10b1-426f-9247-bb680e5fe0c8}
//   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated 36-character text.
  std::string text() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A new random version-4 UUID.
Uuid new_uuid();

// new_uuid().text().
std::string new_uuid_text();

// Parses any of the four forms above. The version and variant are not
// checked. Errors are short English texts naming the fault.
Result<Uuid> parse_uuid(std::string_view text);

}  // namespace vantrel::base
