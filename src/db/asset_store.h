// The asset store: the one way an asset enters or changes in the library.
//
// save_asset takes an AssetDocument (camelCase JSON) and inserts it, or merges
// it into the asset of the same work in the same collection, in one upsert
// whose column rules keep a weaker page-markup capture from overwriting an
// intercepted one. It then refreshes the asset's full-text row, so every asset
// has exactly one row in `assets_fts`.
//
// Full-text row layout (`assets_fts`, trigram tokenizer): asset_id (not
// indexed), title, desc_text, transcript_text (every transcript version's
// full text joined by ","), ocr_text (every OCR block's text joined by ",").
// The two joined columns hold the empty text, never NULL, when there is
// nothing to join, so the columns can be concatenated as they are.
//
// Searching it: the trigram index serves MATCH and LIKE/GLOB patterns of three
// or more characters. SQLite 3.40 decides by bytes, not characters: it hands
// `column LIKE '%风景%'` (two characters, six bytes) to the index, which then
// silently matches nothing. A short pattern must be matched against an
// expression instead (for example
// `title||desc_text||transcript_text||ocr_text LIKE ?`), which the index does
// not see, so the rows are scanned.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::db {

// Stores one AssetDocument and returns the stored asset's id (the existing
// asset's id when the document was merged). Opens no transaction: the caller
// runs it inside one, under the database lock.
//
// Fails with "Missing collectionId" / "Missing platform" when those are not
// text; with "tags" / "mediaCandidates" when that member is present, not null
// and not a JSON array; with the database's constraint error when a required
// column would be NULL or a CHECK fails.
Result<std::string> save_asset(sqlite3* conn, const nlohmann::json& doc);

// Rewrites the full-text row of one asset (delete, then insert from the
// asset's current texts). An id without an asset leaves no row.
Result<void> refresh_asset_fts(sqlite3* conn, std::string_view asset_id);

// Gives every asset that lacks a full-text row its row (start-up, after
// ensure_search_index; when every asset has its search key, no full-text row
// is read). The ids are collected first, then written in transactions of
// 1000 rows (or inside the caller's transaction when one is open), so a
// failure keeps every batch before it. Returns how many rows were written.
Result<std::int64_t> backfill_asset_fts(sqlite3* conn);

}  // namespace vantrel::db
