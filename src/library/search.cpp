// Search (see search.h). The reply is ordered by each hit's JSON text, which
// starts with the quoted asset id; so assets are visited in the order of
// their quoted ids and the visit stops as soon as SEARCH_HIT_LIMIT hits are
// in hand: every hit of a later asset sorts after all of them. Only the
// candidate ids of a common word are then read in full, not all their lines.
//
// Ordering and duplicate removal happen here rather than in SQL: the
// statements then need no sorter or temporary b-tree, whose set-up costs more
// than the few rows each one sorts.
#include "library/search.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

// Candidate assets with their JSON-quoted ids (the key their hits sort by).
// ?1 is the phrase or the LIKE pattern.
constexpr std::string_view SQL_MATCH_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts WHERE assets_fts MATCH ?1";
// Short queries: the columns are concatenated without a separator (so a match
// may run from the end of one column into the next, as the trigram phrase
// never does) and matched as an expression, which keeps the trigram index out.
constexpr std::string_view SQL_PATTERN_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts "
    "WHERE (coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) "
    "LIKE ?1 ESCAPE '~'";

// The hits of one asset (?1) for the query ?2, as JSON texts, unordered and
// possibly repeated. Lines: title and description; every segment with its
// start; a version's full text when none of its segments holds the query;
// every OCR block with its time (0 when unknown). A line is kept when it
// holds the query, both compared after lower(); its snippet starts ?3
// characters before the first occurrence and holds at most ?4 characters.
// Every line belongs to the asset (the foreign keys see to it), so its id is
// the parameter and its title one look-up for the whole statement; a version
// is only searched segment by segment when its full text holds the query.
constexpr std::string_view SQL_ASSET_HITS = R"sql(
SELECT json_object('assetId',?1,'title',(SELECT title FROM assets WHERE id=?1),
                   'text',substr(l.line,max(1,instr(lower(l.line),lower(?2))-?3),?4),
                   'startMs',l.t)
FROM (
  SELECT title||' '||desc_text AS line, 0 AS t FROM assets WHERE id=?1
  UNION ALL
  SELECT s.text, s.start_ms FROM transcript_versions v JOIN asset_segments s ON s.version_id=v.id
  WHERE v.asset_id=?1
  UNION ALL
  SELECT v.full_text, 0 FROM transcript_versions v
  WHERE v.asset_id=?1 AND instr(lower(v.full_text),lower(?2))>0
    AND NOT EXISTS(SELECT 1 FROM asset_segments s WHERE s.version_id=v.id AND instr(lower(s.text),lower(?2))>0)
  UNION ALL
  SELECT o.ocr_text, coalesce(o.timestamp_ms,0) FROM asset_ocr_blocks o WHERE o.asset_id=?1) l
WHERE instr(lower(l.line),lower(?2))>0)sql";

struct Candidate {
  std::string id;
  std::string quoted_id;
};

}  // namespace

std::string escape_search_text(std::string_view text, char ch, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ch) {
      out += replacement;
    } else {
      out += c;
    }
  }
  return out;
}

Result<nlohmann::json> search_assets(sqlite3* conn, std::string_view query) {
  nlohmann::json reply = nlohmann::json::array();
  if (base::is_blank(query)) return reply;

  std::string pattern;
  std::string_view candidates_sql;
  if (base::count_code_points(query) > 2) {
    // One FTS5 phrase; with the trigram tokenizer it matches the query as a
    // substring.
    pattern = "\"" + escape_search_text(query, '"', "\"\"") + "\"";
    candidates_sql = SQL_MATCH_HITS;
  } else {
    // The tilde is escaped first: escaping it afterwards would double the
    // tildes added for "%" and "_".
    std::string escaped = escape_search_text(query, '~', "~~");
    escaped = escape_search_text(escaped, '%', "~%");
    escaped = escape_search_text(escaped, '_', "~_");
    pattern = "%" + escaped + "%";
    candidates_sql = SQL_PATTERN_HITS;
  }

  auto candidates = db::query_list(
      conn, candidates_sql,
      [](const db::Statement& s) { return Candidate{s.column_text(0), s.column_text(1)}; }, pattern);
  if (!candidates) return std::unexpected(candidates.error());
  if (candidates->empty()) return reply;
  std::sort(candidates->begin(), candidates->end(),
            [](const Candidate& a, const Candidate& b) { return a.quoted_id < b.quoted_id; });

  auto stmt = db::Statement::prepare(conn, SQL_ASSET_HITS);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> hits;
  const std::string* previous = nullptr;
  for (const Candidate& candidate : *candidates) {
    if (hits.size() >= SEARCH_HIT_LIMIT) break;
    if (previous != nullptr && *previous == candidate.id) continue;  // one full-text row per asset, normally
    previous = &candidate.id;
    stmt->reset();
    if (auto r = stmt->bind_values(candidate.id, query, SEARCH_SNIPPET_LEAD, SEARCH_SNIPPET_CHARS); !r) {
      return std::unexpected(r.error());
    }
    const std::size_t first = hits.size();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      hits.push_back(stmt->column_text(0));
    }
    // Byte order of the JSON texts, as SQLite's BINARY collation compares.
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end());
    hits.erase(std::unique(hits.begin() + static_cast<std::ptrdiff_t>(first), hits.end()), hits.end());
  }

  const std::size_t n = std::min(hits.size(), SEARCH_HIT_LIMIT);
  for (std::size_t i = 0; i < n; ++i) {
    auto hit = base::parse_json(hits[i]);
    if (!hit) return std::unexpected(hit.error());
    reply.push_back(std::move(*hit));
  }
  return reply;
}

Result<nlohmann::json> search_op(sqlite3* conn, const OpArgs& args) {
  auto query = base::required_str_arg(args, "query");
  if (!query) return std::unexpected(query.error());
  return search_assets(conn, *query);
}

}  // namespace vantrel::library
