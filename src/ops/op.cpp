/*
 * Converts a reply between JSON text and JSON value only when it holds the other form, and makes
 * path text valid UTF-8.
 */
#include "ops/op.h"

#include "base/json.h"
#include "base/unicode.h"

namespace vantrel::ops {

AppError op_not_available(std::string_view op) {
  return AppError("Operation not available yet: " + std::string(op));
}

Result<std::string> OpReply::json_text() const {
  if (text_) return *text_;
  return base::dump_json(value_);
}

Result<nlohmann::json> OpReply::to_json() const {
  if (!text_) return value_;
  return base::parse_json(*text_);
}

std::string path_reply_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    // Nothing else advances pos, so this call must move it past invalid bytes too.
    auto cp = base::next_code_point(raw, pos);
    base::append_utf8(out, cp.value_or(U'\uFFFD'));
  }
  return out;
}

}  // namespace vantrel::ops
