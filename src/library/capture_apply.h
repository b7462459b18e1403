// applyCapture: the last step on the road of one capture. The bridge stored
// the extension's CaptureEnvelope in `captures`; the page normalised it into
// asset documents and comments with the capture rules in force and hands the
// result back here. This checks that the rules did not change under the page,
// reports the capture's empty rate to the rule health, stores the assets and
// comments, leaves a receipt for the extension and deletes the capture.
//
// Everything runs on the locked connection inside the dispatcher's one
// transaction: any failure rolls back all of it and the capture stays for a
// later attempt. A reply {"retry": true} (the health report retired the rule
// version the page used) is a success: the rule change commits, nothing of
// the capture is stored and the capture stays.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "trust/rules.h"

namespace vantrel::library {

// Body of the operation `applyCapture` (members `id`, `ruleVersion`,
// `emptyRate`, `total`, `assets`, `comments`). Reply: {"retry": bool}.
// `key` verifies the stored rule packages; tests pass a key pair of their own.
Result<nlohmann::json> apply_capture(sqlite3* conn, const OpArgs& args,
                                     const trust::RulesKey& key = trust::release_rules_key());

// The stored envelope of capture `id`, parsed; the no-row error when there is
// no such capture.
Result<nlohmann::json> read_capture_envelope(sqlite3* conn, std::string_view id);

// Stores captured comments of `platform` (a JSON array of {id, workId,
// content, authorName?, likes?, createdAt?}). A comment seen again keeps the
// larger like count and its stored author when the new one is empty; its
// platform, work and creation time never change. The first bad element ends
// the call ("Missing id", "Missing workId", "Missing content").
Result<void> save_comments(sqlite3* conn, std::string_view platform, const nlohmann::json& comments);

}  // namespace vantrel::library
