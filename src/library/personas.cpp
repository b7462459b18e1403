// savePersona (see personas.h). Id and name are checked trimmed but stored
// exactly as sent.
#include "library/personas.h"

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

// Stores one persona as a single row: the arguments are checked and the persona serialized before
// the only database write, so a rejected call leaves an existing row as it was.
constexpr std::string_view SQL_PUT_PERSONA =
    "INSERT OR REPLACE INTO brand_personas(id,name,profile_json,updated_at) VALUES(?,?,?,?)";

}  // namespace

Result<nlohmann::json> save_persona(sqlite3* conn, const OpArgs& args) {
  std::string id;
  if (base::arg_member(args, "id") != nullptr) {
    auto given = base::required_str_arg(args, "id");  // a present null is not text either
    if (!given) return std::unexpected(given.error());
    id = std::string(*given);
  } else {
    // Without an id, each call makes a new row, and the reply is how the caller learns its id.
    id = base::new_uuid_text();
  }

  const nlohmann::json* persona = base::arg_member(args, "persona");
  if (persona == nullptr) return fail("Missing name");
  auto name = base::required_str_arg(*persona, "name");
  if (!name) return std::unexpected(name.error());

  if (base::is_blank(id) || base::is_blank(*name)) return fail(PERSONA_ID_OR_NAME_EMPTY);

  // The whole object is kept, so the name is stored twice, and an `id` inside it is never compared
  // with the row's id.
  auto profile = base::dump_json(*persona);
  if (!profile) return std::unexpected(profile.error());
  if (auto r = db::execute(conn, SQL_PUT_PERSONA, id, *name, *profile, base::now_rfc3339()); !r) {
    return std::unexpected(r.error());
  }
  return nlohmann::json(id);
}

}  // namespace vantrel::library
