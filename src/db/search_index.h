// Two small indexes beside the full-text table `assets_fts` that let a search
// skip what it need not read.
//
//   assets_fts_keys   one row per full-text row: its rowid and its asset id in
//                     JSON-quoted form (the key search results are ordered by),
//                     indexed by that key. A search turns the rowids a MATCH
//                     answers into ordered asset ids without reading the
//                     full-text rows themselves (each holds a whole transcript).
//   assets_fts_pairs  every character and every pair of adjacent characters of
//                     a full-text row's four columns joined without separator,
//                     as one FTS5 document under the row's rowid (contentless,
//                     no positions). A one- or two-character query finds the
//                     rows that may hold it here instead of scanning them all.
//
// Characters are counted as SQLite's LIKE reads UTF-8 (a lead byte and the
// continuation bytes after it) and ASCII letters are folded to lower case, as
// LIKE compares them; each character or pair is stored as the lower-case hex
// of its bytes (one token of FTS5's ascii tokenizer).
//
// Both are kept wherever `assets_fts` is written (asset_store.cpp): a row's
// entries are removed with the row and added with its replacement; a row
// rewritten under its own rowid changes only the entries that differ. Deleting
// an asset removes its key (trigger delete_asset_search_key); its pairs stay
// behind until the rowid's next write, since a contentless index can only
// remove what it is told the row held. So the pairs index may name rows that
// no longer hold a pair, never the reverse: a search checks each row it uses
// against the row itself.
//
// Libraries made before these indexes get them on the next start
// (ensure_search_index), built from the full-text rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::db {

// The FTS5 document of `text` (the four columns joined): its distinct
// characters and character pairs as hex tokens separated by spaces.
std::string search_pairs_document(std::string_view text);

// The one token a query of one or two characters is found by in
// assets_fts_pairs, or "" when the query is not one or two characters.
std::string search_pairs_token(std::string_view query);

// Adds the full-text row `rowid` (asset `asset_id`, columns joined as
// `text`) to both indexes.
Result<void> index_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view asset_id, std::string_view text);

// Removes the full-text row `rowid`, whose columns joined are `text`, from
// both indexes (before the row itself is deleted).
Result<void> unindex_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view text);

// The full-text row `rowid`, whose columns joined were `old_text`, was
// rewritten under the same rowid for asset `asset_id` with `new_text`: keys
// it again and writes to the pairs index only the characters and pairs that
// one text holds and the other does not (a new transcript version or a
// recaptured title changes few of them). What both hold keeps its entry.
Result<void> reindex_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view asset_id, std::string_view old_text,
                             std::string_view new_text);

// Creates the indexes when the library lacks them and fills them from every
// full-text row, in one transaction (or the caller's). Returns the number of
// rows indexed (0 when the indexes existed already).
Result<std::int64_t> ensure_search_index(sqlite3* conn);

}  // namespace vantrel::db
