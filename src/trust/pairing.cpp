// Pairing of the companion extension. The token is 32 bytes from the system's
// secure generator written as 64 lower-case hex digits; only its SHA-256
// digest is stored, so the database never holds a usable token.
#include "trust/pairing.h"

#include <string>
#include <vector>

#include "base/random.h"
#include "base/sha256.h"
#include "base/time.h"
#include "db/sql.h"

namespace vantrel::trust {

bool is_chromium_extension_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

void to_lower_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
}

Result<std::string> pair_extension(sqlite3* conn, std::string_view extension_id) {
  if (!is_chromium_extension_id(extension_id)) return fail("Invalid Chromium extension ID");

  std::vector<std::uint8_t> secret = base::random_bytes(32);
  std::string token;
  to_lower_hex(secret, token);
  std::string digest = base::sha256_hex(token);

  std::string paired_at = base::now_rfc3339();
  std::string last_used_at = base::now_rfc3339();
  auto r = db::execute(conn, "INSERT OR REPLACE INTO bridge_pairings VALUES(?,?,?, ?,?)", extension_id, digest,
                       extension_id, paired_at, last_used_at);
  if (!r) return fail(r.error());
  return token;
}

Result<nlohmann::json> pair_op(sqlite3* conn, const OpArgs& args) {
  auto id = base::required_str_arg(args, "extensionId");
  if (!id) return fail(id.error());
  auto token = pair_extension(conn, *id);
  if (!token) return fail(token.error());
  return nlohmann::json(std::move(*token));
}

}  // namespace vantrel::trust
