// JSON text in and out for everything that crosses the process boundary.
// Parsing refuses documents nested deeper than a limit before the tree is
// built, so a hostile body of brackets cannot exhaust memory or the stack of
// the recursive serialiser later. Serialising never throws: nlohmann's dump()
// throws on invalid UTF-8, which is turned into an error value here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::base {

inline constexpr int kDefaultJsonDepth = 512;

// Parses one JSON document (surrounding white space allowed, nothing else).
// Arrays and objects may nest at most `max_depth` levels; a scalar at the top
// is depth 0, `[]` is depth 1. An escape of half a surrogate pair ("\ud83d"
// alone) reads as U+FFFD, so every string of the result is valid UTF-8.
// Errors: "JSON nesting too deep" or "Invalid JSON" (whose cause is the
// library's own description).
Result<nlohmann::json> parse_json(std::string_view text, int max_depth = kDefaultJsonDepth);

// Compact serialisation. Fails with "Invalid UTF-8 in JSON text" when a
// string holds invalid UTF-8 and with "JSON nesting too deep" when the value
// nests deeper than `max_depth` (the serialiser recurses once per level).
Result<std::string> dump_json(const nlohmann::json& value, int max_depth = kDefaultJsonDepth);

// Follows JSON text one byte at a time and tells which bytes stand inside a
// string literal (its quotes included), so bracket counters can pass over
// strings without parsing.
class JsonStringTracker {
 public:
  // True when `c` belongs to a string literal.
  bool in_string(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    if (c == '"') in_string_ = true;
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Nesting depth of a value, computed without recursion.
int json_depth(const nlohmann::json& value);

}  // namespace vantrel::base
