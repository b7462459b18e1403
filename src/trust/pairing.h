// Pairing of the companion browser extension: `pair` makes a new random
// bridge token for an extension id, stores only its SHA-256 digest and
// returns the token once. Pairing an id again replaces its row, so the old
// token stops working at once.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::trust {

// Exactly 32 bytes, each a lower-case letter from "a" to "p".
bool is_chromium_extension_id(std::string_view text);

// Appends each byte as two lower-case hexadecimal digits.
void to_lower_hex(std::span<const std::uint8_t> bytes, std::string& out);

// Body of the operation: returns the 64-character token.
// "Invalid Chromium extension ID" for a malformed id; a database error is
// returned as is (the dispatcher rolls back).
Result<std::string> pair_extension(sqlite3* conn, std::string_view extension_id);

// The operation `pair` on its arguments (`extensionId`); reply: the token as
// a JSON string.
Result<nlohmann::json> pair_op(sqlite3* conn, const OpArgs& args);

}  // namespace vantrel::trust
