// Creator accounts from the extension. Every test runs before the one
// statement, so a refused bind writes nothing; the refusals never leave the
// program (the bridge answers every failure the same way).
#include "creator/accounts.h"

#include <array>
#include <optional>
#include <string>

#include "base/op_args.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "creator/creator_centers.h"
#include "db/sql.h"

namespace vantrel::creator {
namespace {

constexpr std::string_view HTTPS_PREFIX = "https://";
// Allow-list for the profile body: a member read further down but missing here would make every
// body that carries it fail as unknown.
constexpr std::array<std::string_view, 5> PROFILE_FIELDS = {"platform", "pageUrl", "nickname", "handle",
                                                            "avatarUrl"};

// Decodes whole code points, so a multi-byte white-space character is tested as one character and
// not as separate bytes.
bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::next_code_point(text, pos);
    if (cp && base::is_white_space(*cp)) return true;
  }
  return false;
}

// Shared by nickname and handle. Empty text passes, which lets an absent handle through; the
// nickname needs its own emptiness test in the caller. Only the length is measured after trimming:
// digits and control characters are looked for in the raw text, ends included.
Result<void> check_public_name(std::string_view text) {
  if (contains_phone_number(text)) return fail("请使用公开昵称或展示号，不要填写手机号");
  if (base::count_code_points(base::trim_white_space(text)) > PROFILE_TEXT_LIMIT) return fail("Invalid profile");
  if (base::has_control(text)) return fail("Invalid profile");
  return {};
}

// An optional text member: absent or null is none; any other non-string
// value fails with "Missing <key>".
Result<std::optional<std::string_view>> optional_text_member(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* member = base::arg_member(body, key);
  if (member == nullptr || member->is_null()) return std::optional<std::string_view>();
  auto text = base::required_str_arg(body, key);
  if (!text) return fail(text.error());
  return std::optional<std::string_view>(*text);
}

}  // namespace

// Slides an eleven-byte window over the text, so a number inside a longer digit run is found too:
// in "1213800000000" the windows at 0 and 1 fail on their first two characters and the one at 2
// matches. A space or dash between the digits breaks the run.
bool contains_phone_number(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Adding to i instead of subtracting from size() keeps the unsigned arithmetic from wrapping
  // when the text is shorter than eleven bytes.
  for (std::size_t i = 0; i + 11 <= text.size(); ++i) {
    if (text[i] != '1' || text[i + 1] < '3' || text[i + 1] > '9') continue;
    bool run = true;
    for (std::size_t j = i + 2; j < i + 11; ++j) {
      if (!digit(text[j])) {
        run = false;
        break;
      }
    }
    if (run) return true;
  }
  return false;
}

Result<base::Url> check_https_page_url(std::string_view text) {
  if (text.size() < HTTPS_PREFIX.size() || text.substr(0, HTTPS_PREFIX.size()) != HTTPS_PREFIX) {
    return fail("HTTPS required");
  }
  std::string_view rest = text.substr(HTTPS_PREFIX.size());
  // Without a delimiter find_first_of gives npos, and substr then takes the whole rest as
  // authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Only the authority is searched, so a colon or @ in the path or query is still accepted.
  if (authority.empty() || authority.find_first_of(":@") != std::string_view::npos) return fail("Invalid URL");
  // Some URL parsers read a backslash as a slash, which would end the authority elsewhere than the
  // cut above.
  if (text.find('\\') != std::string_view::npos) return fail("Invalid URL");
  if (has_white_space(text)) return fail("Invalid URL");
  return base::parse_url(text);
}

Result<nlohmann::json> save_creator_profile(sqlite3* conn, const nlohmann::json& body) {
  if (!body.is_object()) return fail("profile");
  for (const auto& [name, value] : body.items()) {
    bool known = false;
    for (auto field : PROFILE_FIELDS) known = known || name == field;
    if (!known) return fail("Unknown profile field");
  }

  auto platform = base::required_str_arg(body, "platform");
  if (!platform) return fail(platform.error());
  // Doubles as the platform check, since an unsupported word has no origin.
  auto origin = creator_center_urls(*platform);
  if (!origin) return fail(origin.error());

  auto page_text = base::required_str_arg(body, "pageUrl");
  if (!page_text) return fail(page_text.error());
  auto page = check_https_page_url(*page_text);
  if (!page) return fail(page.error());
  // Whole origins are compared, not prefixes, so a longer host that merely begins with the
  // expected one is refused.
  if (page->origin() != *origin) return fail("Invalid creator page");

  auto nickname = base::required_str_arg(body, "nickname");
  if (!nickname) return fail(nickname.error());
  auto handle = optional_text_member(body, "handle");
  if (!handle) return fail(handle.error());
  std::string_view handle_text = handle->value_or(std::string_view());

  if (auto r = check_public_name(*nickname); !r) return fail(r.error());
  if (auto r = check_public_name(handle_text); !r) return fail(r.error());

  std::string_view trimmed_nickname = base::trim_white_space(*nickname);
  // A nickname of white space alone passes check_public_name with length 0 and is stopped here;
  // the trimmed form is half of the conflict key.
  if (trimmed_nickname.empty()) return fail("Missing nickname");

  auto avatar = optional_text_member(body, "avatarUrl");
  if (!avatar) return fail(avatar.error());
  std::optional<std::string_view> avatar_url;
  // An empty string counts as no avatar and skips the URL checks.
  if (*avatar && !(*avatar)->empty()) avatar_url = **avatar;
  if (avatar_url) {
    if (avatar_url->size() > AVATAR_URL_LIMIT) return fail("Invalid public avatar URL");
    auto parsed = check_https_page_url(*avatar_url);
    if (!parsed) return fail(parsed.error());
    if (parsed->query.has_value()) return fail("Invalid public avatar URL");
    // Searching the raw text also catches a bare trailing # with nothing after it.
    if (avatar_url->find('#') != std::string_view::npos) return fail("Invalid public avatar URL");
  }

  std::string new_id = base::new_uuid_text();
  std::string_view trimmed_handle = base::trim_white_space(handle_text);
  std::string updated_at = base::now_rfc3339();
  // The values are positional and must follow the table's column order. On a repeated platform and
  // nickname the row keeps its first id and new_id is dropped, so RETURNING gives the stored id in
  // both cases. Handle and avatar are overwritten even when the new profile omits them.
  auto id = db::query_one(conn,
                          "INSERT INTO creator_accounts VALUES(?,?,?,?,?,?)\n"
                          "ON CONFLICT(platform,nickname) DO UPDATE SET handle=excluded.handle,\n"
                          "avatar_url=excluded.avatar_url,updated_at=excluded.updated_at RETURNING id",
                          [](const db::Statement& s) { return s.column_text(0); }, new_id, *platform,
                          trimmed_nickname, trimmed_handle, avatar_url, updated_at);
  if (!id) return fail(id.error());
  return nlohmann::json{{"bound", true}, {"id", std::move(*id)}};
}

}  // namespace vantrel::creator
