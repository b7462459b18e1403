// Depth-limited JSON parsing and non-throwing serialisation.
//
// The depth is checked by a scan over the text before nlohmann parses it.
// nlohmann's own parser is iterative, but its serialiser and comparison
// operators recurse, so a tree that was never allowed to grow deep stays safe
// to use everywhere. The scan only has to know strings and escapes; anything
// it lets through that is not JSON is refused by the real parser.
#include "base/json.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::base {
namespace {

// True when no array/object in `text` opens more than `max_depth` levels deep
// (brackets inside strings do not count).
bool depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  JsonStringTracker strings;
  for (char c : text) {
    if (strings.in_string(c)) continue;
    switch (c) {
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's business.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// The code unit of four hexadecimal digits at `pos`, or nothing.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every escape of half a surrogate pair ("\ud83d" without its
// low half, or a low half alone) written as "\ufffd"; nothing when there is
// none. JSON.stringify writes such an escape for a string cut in the middle
// of an emoji, and the JSON library refuses the whole document for it.
// Malformed escapes are left to the library.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape such as \\ or \"
      continue;
    }
    auto unit = hex_unit(text, i + 2);
    if (!unit) {
      ++i;
      continue;
    }
    if (is_high_surrogate(*unit) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      auto next = hex_unit(text, i + 8);
      if (next && is_low_surrogate(*next)) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
      if (!out) out.emplace().reserve(text.size());
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, int max_depth) {
  if (!depth_within(text, max_depth)) return fail("JSON nesting too deep");
  // The JSON library reads a NUL byte as the end of its input and would
  // accept whatever follows it; JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail(AppError("NUL byte in JSON text").context("Invalid JSON"));
  std::optional<std::string> repaired = replace_lone_surrogate_escapes(text);
  if (repaired) text = *repaired;
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e.what()).context("Invalid JSON"));
  } catch (const std::exception& e) {
    return fail(AppError(e.what()).context("Invalid JSON"));
  }
}

int json_depth(const nlohmann::json& value) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    int inner = depth + 1;
    if (inner > deepest) deepest = inner;
    for (const auto& child : *node) stack.emplace_back(&child, inner);
  }
  return deepest;
}

Result<std::string> dump_json(const nlohmann::json& value, int max_depth) {
  if (json_depth(value) > max_depth) return fail("JSON nesting too deep");
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error& e) {
    return fail(AppError(e.what()).context("Invalid UTF-8 in JSON text"));
  } catch (const std::exception& e) {
    return fail(AppError(e.what()).context("JSON serialisation failed"));
  }
}

}  // namespace vantrel::base
