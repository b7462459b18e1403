// Library-wide search: finds a text in asset titles and descriptions, in
// every transcript version (segment by segment, and as full text where no
// single segment holds it) and in the text recognised in extracted frames,
// and answers at most SEARCH_HIT_LIMIT short snippets.
//
// Two steps. The full-text table narrows the library to the assets that hold
// the text: a query of three or more characters is one trigram phrase
// (MATCH); a shorter one cannot use the trigram index, so the four indexed
// columns are concatenated and matched with LIKE (an expression the index does
// not see, which makes SQLite scan instead of wrongly answering nothing). Then
// the matching lines of those assets are cut into snippets. The query reaches
// SQLite only as bound parameters, never as statement text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"

namespace vantrel::library {

inline constexpr std::size_t SEARCH_HIT_LIMIT = 100;
// A snippet starts this many characters before the match and is at most
// SEARCH_SNIPPET_CHARS characters long.
inline constexpr int SEARCH_SNIPPET_LEAD = 20;
inline constexpr int SEARCH_SNIPPET_CHARS = 120;

// `text` with every `ch` replaced by `replacement`.
std::string escape_search_text(std::string_view text, char ch, std::string_view replacement);

// The hits for `query`: a JSON array of {assetId, title, text, startMs},
// ordered by their JSON text (asset id first), at most SEARCH_HIT_LIMIT. A
// query that is blank (Unicode white space) gives an empty array without
// touching the database; otherwise the query is used exactly as received.
Result<nlohmann::json> search_assets(sqlite3* conn, std::string_view query);

// How search finds its way through many candidates: at most
// `key_lookup_limit` candidates are looked up key by key; more are met by
// walking the key index in order, each key walked looked for among the
// candidates. Those are read from the index in full, unless about
// `dense_candidates` or more rows hold the query (a common word): then the
// first keys walked are likely candidates and the index is asked about each
// one instead, until the questions have cost what reading every candidate
// would have (one question costs about `question_cost_in_rows` candidates
// read), when the rest is read after all and the walk goes on with them. The
// answer is the same whichever way is taken; tests take every way on a small
// library with small values.
struct SearchPlan {
  std::size_t key_lookup_limit = 2000;
  double dense_candidates = 20000;
  double question_cost_in_rows = 400;
};
Result<nlohmann::json> search_assets(sqlite3* conn, std::string_view query, const SearchPlan& plan);

// The operation `search` on its arguments (`query`, "Missing query").
Result<nlohmann::json> search_op(sqlite3* conn, const OpArgs& args);

}  // namespace vantrel::library
