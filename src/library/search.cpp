// Search (see search.h). The reply is ordered by each hit's JSON text, which
// starts with the quoted asset id; so assets are visited in the order of
// their quoted ids and the visit stops as soon as SEARCH_HIT_LIMIT hits are
// in hand: every hit of a later asset sorts after all of them.
//
// What is read, and what is not: the candidates come from an index as rowids
// only (the trigram index for a phrase, the character-pair index for a short
// query; db/search_index.h), and their quoted ids from the small key table,
// never from the full-text rows, each of which holds a whole transcript. Only
// the assets visited are read in full: each one's full-text row is checked
// (that it is still the asset the key names and, for a short query, that it
// holds the query as the plain LIKE scan would decide), then its lines are
// cut into snippets. A few candidates are looked up key by key and sorted; many
// are met by walking the key index in order, which stops with the last
// asset needed.
//
// Should the key table disagree with the full-text table (a file written by a
// program without it), the search falls back to reading the candidates' ids
// from the full-text rows, or for a short query to the plain scan.
//
// Ordering and duplicate removal happen here rather than in SQL: the
// statements then need no sorter or temporary b-tree, whose set-up costs more
// than the few rows each one sorts.
#include "library/search.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "db/search_index.h"
#include "db/sql.h"

namespace vantrel::library {
namespace {

// Candidate rowids. ?1 is the phrase (trigram index) or the hex token of the
// short query (pair index); both answer in rowid order.
constexpr std::string_view SQL_PHRASE_ROWIDS = "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1";
constexpr std::string_view SQL_PAIR_ROWIDS = "SELECT rowid FROM assets_fts_pairs WHERE assets_fts_pairs MATCH ?1";

// The quoted id of one full-text row; every key, in key order.
constexpr std::string_view SQL_KEY_OF_ROWID = "SELECT quoted_id FROM assets_fts_keys WHERE fts_rowid=?1";
constexpr std::string_view SQL_KEYS_IN_ORDER = "SELECT fts_rowid,quoted_id FROM assets_fts_keys ORDER BY quoted_id";

// The check of one candidate before its lines are read: the full-text row
// ?1 with its asset id, whether that id is the one the key named (?2), and
// for a short query whether the row matches the LIKE pattern ?3, the plain
// scan's own test: the four indexed columns joined without a separator (so a
// match may run from the end of one column into the next, as the trigram
// phrase never does).
constexpr std::string_view SQL_CHECK_PHRASE_ROW =
    "SELECT asset_id,json_quote(asset_id)=?2,1 FROM assets_fts WHERE rowid=?1";
constexpr std::string_view SQL_CHECK_PATTERN_ROW =
    "SELECT asset_id,json_quote(asset_id)=?2,"
    "(coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?3 ESCAPE '~' "
    "FROM assets_fts WHERE rowid=?1";

// The fallbacks: candidate assets with their JSON-quoted ids read from the
// full-text rows. ?1 is the phrase or the LIKE pattern.
constexpr std::string_view SQL_MATCH_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts WHERE assets_fts MATCH ?1";
constexpr std::string_view SQL_PATTERN_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts "
    "WHERE (coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?1 ESCAPE '~'";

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

// At most this many candidates are looked up key by key; more are met by
// walking the key index.
constexpr std::size_t KEY_LOOKUP_LIMIT = 2000;

struct Candidate {
  std::string id;  // empty until the candidate's row has been checked
  std::string quoted_id;
  std::int64_t rowid = 0;
};

// Collects the hits asset by asset, in key order, until the limit is reached.
class HitCollector {
 public:
  HitCollector(sqlite3* conn, std::string_view query) : conn_(conn), query_(query) {}

  Result<void> prepare() {
    auto stmt = db::Statement::prepare(conn_, SQL_ASSET_HITS);
    if (!stmt) return std::unexpected(stmt.error());
    lines_ = std::move(*stmt);
    return {};
  }

  bool full() const { return hits_.size() >= SEARCH_HIT_LIMIT; }

  // The hits of one asset; a repeat of the asset just collected adds nothing.
  Result<void> add_asset(const std::string& id) {
    if (id == previous_) return {};
    previous_ = id;
    lines_.reset();
    if (auto r = lines_.bind_values(id, query_, SEARCH_SNIPPET_LEAD, SEARCH_SNIPPET_CHARS); !r) return r;
    const std::size_t first = hits_.size();
    for (;;) {
      auto row = lines_.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      hits_.push_back(lines_.column_text(0));
    }
    // Byte order of the JSON texts, as SQLite's BINARY collation compares.
    std::sort(hits_.begin() + static_cast<std::ptrdiff_t>(first), hits_.end());
    hits_.erase(std::unique(hits_.begin() + static_cast<std::ptrdiff_t>(first), hits_.end()), hits_.end());
    return {};
  }

  Result<nlohmann::json> reply() const {
    nlohmann::json out = nlohmann::json::array();
    const std::size_t n = std::min(hits_.size(), SEARCH_HIT_LIMIT);
    for (std::size_t i = 0; i < n; ++i) {
      auto hit = base::parse_json(hits_[i]);
      if (!hit) return std::unexpected(hit.error());
      out.push_back(std::move(*hit));
    }
    return out;
  }

 private:
  sqlite3* conn_;
  std::string_view query_;
  db::Statement lines_;
  std::vector<std::string> hits_;
  std::string previous_;
};

// The old way round, for when the key table cannot be trusted: every
// candidate's id is read from its full-text row.
Result<nlohmann::json> search_by_rows(sqlite3* conn, std::string_view query, std::string_view candidates_sql,
                                      const std::string& pattern) {
  auto candidates = db::query_list(
      conn, candidates_sql,
      [](const db::Statement& s) { return Candidate{s.column_text(0), s.column_text(1)}; }, pattern);
  if (!candidates) return std::unexpected(candidates.error());
  std::sort(candidates->begin(), candidates->end(),
            [](const Candidate& a, const Candidate& b) { return a.quoted_id < b.quoted_id; });
  HitCollector hits(conn, query);
  if (!candidates->empty()) {
    if (auto r = hits.prepare(); !r) return std::unexpected(r.error());
  }
  for (const Candidate& candidate : *candidates) {
    if (hits.full()) break;
    if (auto r = hits.add_asset(candidate.id); !r) return std::unexpected(r.error());
  }
  return hits.reply();
}

enum class Visit { kUsed, kSkipped, kKeysDisagree };

// The indexed search. Answers std::nullopt when the keys and the full-text
// rows disagree, for the caller to fall back.
Result<std::optional<nlohmann::json>> search_by_index(sqlite3* conn, std::string_view query, bool short_query,
                                                      const std::string& match, const std::string& pattern) {
  auto rowids = db::query_list(conn, short_query ? SQL_PAIR_ROWIDS : SQL_PHRASE_ROWIDS,
                               [](const db::Statement& s) { return s.column_int64(0); }, match);
  if (!rowids) return std::unexpected(rowids.error());
  HitCollector hits(conn, query);
  if (rowids->empty()) return hits.reply();
  if (auto r = hits.prepare(); !r) return std::unexpected(r.error());

  auto check = db::Statement::prepare(conn, short_query ? SQL_CHECK_PATTERN_ROW : SQL_CHECK_PHRASE_ROW);
  if (!check) return std::unexpected(check.error());
  auto visit = [&](std::int64_t rowid, const std::string& quoted_id) -> Result<Visit> {
    check->reset();
    auto bound = short_query ? check->bind_values(rowid, quoted_id, pattern) : check->bind_values(rowid, quoted_id);
    if (!bound) return std::unexpected(bound.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    // A pair index entry may outlive its row or name a row that no longer
    // holds the pair (db/search_index.h): that candidate is passed over. A
    // phrase match is a live row; and a live row must be the asset its key
    // names.
    if (!*row) return short_query ? Visit::kSkipped : Visit::kKeysDisagree;
    if (!check->column_bool(1)) return Visit::kKeysDisagree;
    if (!check->column_bool(2)) return Visit::kSkipped;
    const std::string id = check->column_text(0);
    if (auto r = hits.add_asset(id); !r) return std::unexpected(r.error());
    return Visit::kUsed;
  };

  if (rowids->size() <= KEY_LOOKUP_LIMIT) {
    auto key = db::Statement::prepare(conn, SQL_KEY_OF_ROWID);
    if (!key) return std::unexpected(key.error());
    std::vector<Candidate> candidates;
    candidates.reserve(rowids->size());
    for (std::int64_t rowid : *rowids) {
      key->reset();
      if (auto r = key->bind_values(rowid); !r) return std::unexpected(r.error());
      auto row = key->step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        candidates.push_back(Candidate{"", key->column_text(0), rowid});
      } else if (!short_query) {
        return std::optional<nlohmann::json>();
      }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.quoted_id < b.quoted_id; });
    for (const Candidate& candidate : candidates) {
      if (hits.full()) break;
      auto visited = visit(candidate.rowid, candidate.quoted_id);
      if (!visited) return std::unexpected(visited.error());
      if (*visited == Visit::kKeysDisagree) return std::optional<nlohmann::json>();
    }
    return hits.reply();
  }

  // Many candidates: walk every key in order and take the candidates' (the
  // rowids arrived sorted). A candidate without a key is never met here; the
  // keys are written with every full-text row, so a live row has one.
  std::sort(rowids->begin(), rowids->end());
  auto keys = db::Statement::prepare(conn, SQL_KEYS_IN_ORDER);
  if (!keys) return std::unexpected(keys.error());
  while (!hits.full()) {
    auto row = keys->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t rowid = keys->column_int64(0);
    if (!std::binary_search(rowids->begin(), rowids->end(), rowid)) continue;
    auto visited = visit(rowid, keys->column_text(1));
    if (!visited) return std::unexpected(visited.error());
    if (*visited == Visit::kKeysDisagree) return std::optional<nlohmann::json>();
  }
  return hits.reply();
}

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
  if (base::is_blank(query)) return nlohmann::json::array();

  if (base::count_code_points(query) > 2) {
    // One FTS5 phrase; with the trigram tokenizer it matches the query as a
    // substring.
    const std::string phrase = "\"" + escape_search_text(query, '"', "\"\"") + "\"";
    auto indexed = search_by_index(conn, query, false, phrase, "");
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) return std::move(**indexed);
    return search_by_rows(conn, query, SQL_MATCH_HITS, phrase);
  }

  // The tilde is escaped first: escaping it afterwards would double the
  // tildes added for "%" and "_".
  std::string escaped = escape_search_text(query, '~', "~~");
  escaped = escape_search_text(escaped, '%', "~%");
  escaped = escape_search_text(escaped, '_', "~_");
  const std::string pattern = "%" + escaped + "%";
  // LIKE reads its pattern as a C string, so a query holding a NUL matches
  // what its part before the NUL matches: only the plain scan answers that.
  const std::string token = db::search_pairs_token(query);
  if (!token.empty() && query.find('\0') == std::string_view::npos) {
    auto indexed = search_by_index(conn, query, true, "\"" + token + "\"", pattern);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) return std::move(**indexed);
  }
  return search_by_rows(conn, query, SQL_PATTERN_HITS, pattern);
}

Result<nlohmann::json> search_op(sqlite3* conn, const OpArgs& args) {
  auto query = base::required_str_arg(args, "query");
  if (!query) return std::unexpected(query.error());
  return search_assets(conn, *query);
}

}  // namespace vantrel::library
