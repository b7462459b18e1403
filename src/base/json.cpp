// Depth-limited JSON parsing and non-throwing serialisation.
//
// The depth is checked by a scan over the text before nlohmann parses it.
// nlohmann's own parser is iterative, but its serialiser and comparison
// operators recurse, so a tree that was never allowed to grow deep stays safe
// to use everywhere. The scan only has to know strings and escapes; anything
// it lets through that is not JSON is refused by the real parser.
#include "base/json.h"

#include <exception>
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

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, int max_depth) {
  if (!depth_within(text, max_depth)) return fail("JSON nesting too deep");
  // The JSON library reads a NUL byte as the end of its input and would
  // accept whatever follows it; JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail(AppError("NUL byte in JSON text").context("Invalid JSON"));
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
