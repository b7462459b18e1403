// Brand personas: the voice in which the AI rewrites a transcript. The back
// end only stores them (the snapshot lists them); it checks the id and the
// name and keeps the page's persona object whole, whatever other members it
// has.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::library {

inline constexpr const char* PERSONA_ID_OR_NAME_EMPTY = "人设 ID 和名称不能为空";

// Body of the operation `savePersona` (members `id`, optional, and
// `persona`): creates the persona, or replaces the one with that id whole.
// Reply: the persona's id as a JSON string.
Result<nlohmann::json> save_persona(sqlite3* conn, const OpArgs& args);

}  // namespace vantrel::library
