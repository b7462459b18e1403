// Creator-centre accounts that the browser extension reports from a creator
// centre (bridge route POST /bridge/v1/creator/bind).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/url.h"

namespace vantrel::creator {

inline constexpr std::size_t PROFILE_TEXT_LIMIT = 80;   // characters, after trimming
inline constexpr std::size_t AVATAR_URL_LIMIT = 1024;   // bytes, as sent

// A plain HTTPS link: "https://" in lower case, an authority without port,
// credentials or brackets, no backslash and no white space; then parsed.
// "HTTPS required", "Invalid URL", or the parser's error.
Result<base::Url> check_https_page_url(std::string_view text);

// Eleven ASCII digits "1", "3"-"9", then nine more, anywhere in the bytes.
bool contains_phone_number(std::string_view text);

// Checks the profile strictly (only the five known members, a page on the
// platform's own creator-centre origin, public names only, never a phone
// number) and records it; one account per platform and nickname. Reply:
// {"bound": true, "id": <the account's id>}. The caller holds the database
// lock; the one statement commits by itself.
Result<nlohmann::json> save_creator_profile(sqlite3* conn, const nlohmann::json& body);

}  // namespace vantrel::creator
