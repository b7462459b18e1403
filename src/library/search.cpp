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
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "db/search_index.h"
#include "db/sql.h"
#include "library/search_text.h"

namespace vantrel::library {
namespace {

// Candidate rowids. ?1 is the phrase (trigram index) or the hex token of the
// short query (pair index); both answer in rowid order.
constexpr std::string_view SQL_PHRASE_ROWIDS = "SELECT rowid FROM assets_fts WHERE assets_fts MATCH ?1";
constexpr std::string_view SQL_PAIR_ROWIDS = "SELECT rowid FROM assets_fts_pairs WHERE assets_fts_pairs MATCH ?1";

// The same candidates with their quoted ids (NULL for a row without a key),
// in one pass: the index answers them again (cheaply, its pages just read),
// each looked up in the key table by rowid.
constexpr std::string_view SQL_PHRASE_KEYS =
    "SELECT f.rowid,k.quoted_id FROM assets_fts f LEFT JOIN assets_fts_keys k ON k.fts_rowid=f.rowid "
    "WHERE f.assets_fts MATCH ?1";
constexpr std::string_view SQL_PAIR_KEYS =
    "SELECT p.rowid,k.quoted_id FROM assets_fts_pairs p LEFT JOIN assets_fts_keys k ON k.fts_rowid=p.rowid "
    "WHERE p.assets_fts_pairs MATCH ?1";

// Every key, in key order; the largest rowid keyed.
constexpr std::string_view SQL_KEYS_IN_ORDER = "SELECT fts_rowid,quoted_id FROM assets_fts_keys ORDER BY quoted_id";
constexpr std::string_view SQL_LAST_KEYED_ROWID = "SELECT max(fts_rowid) FROM assets_fts_keys";

// Whether the row ?2 is a candidate: the index asked about that row alone.
constexpr std::string_view SQL_PHRASE_HAS_ROW = "SELECT 1 FROM assets_fts WHERE assets_fts MATCH ?1 AND rowid=?2";
constexpr std::string_view SQL_PAIR_HAS_ROW =
    "SELECT 1 FROM assets_fts_pairs WHERE assets_fts_pairs MATCH ?1 AND rowid=?2";

// The check of one candidate before its lines are read: the full-text row
// ?1 with its asset id, whether that id is the one the key named (?2), and
// for a short query whether the row matches the LIKE pattern ?3, the plain
// scan's own test: the four indexed columns joined without a separator (so a
// match may run from the end of one column into the next, as the trigram
// phrase never does). The row is read from the full-text table's own store
// of its columns (c0 asset_id, c1 title, c2 desc_text, c3 transcript_text,
// c4 ocr_text), the values the table itself answers, without setting up a
// full-text cursor for each row.
constexpr std::string_view SQL_CHECK_PHRASE_ROW =
    "SELECT c0,json_quote(c0)=?2,1 FROM assets_fts_content WHERE id=?1";
constexpr std::string_view SQL_CHECK_PATTERN_ROW =
    "SELECT c0,json_quote(c0)=?2,"
    "(coalesce(c1,'')||coalesce(c2,'')||coalesce(c3,'')||coalesce(c4,'')) LIKE ?3 ESCAPE '~' "
    "FROM assets_fts_content WHERE id=?1";

// The fallbacks: candidate assets with their JSON-quoted ids read from the
// full-text rows. ?1 is the phrase or the LIKE pattern.
constexpr std::string_view SQL_MATCH_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts WHERE assets_fts MATCH ?1";
constexpr std::string_view SQL_PATTERN_HITS =
    "SELECT asset_id,json_quote(asset_id) FROM assets_fts "
    "WHERE (coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?1 ESCAPE '~'";

// The lines of one asset (?1), raw, for the program to match: (kind, version,
// text, time, title). Kinds: 0 the title and description (with the asset's
// title for the hits), 1 a segment of the version with that rowid, 2 a
// version's full text, 3 an OCR block with its time (0 when unknown). Every
// line belongs to the asset (the foreign keys see to it).
constexpr std::string_view SQL_ASSET_LINES = R"sql(
SELECT 0, 0, title||' '||desc_text, 0, title FROM assets WHERE id=?1
UNION ALL
SELECT 1, v.rowid, s.text, s.start_ms, NULL FROM transcript_versions v JOIN asset_segments s ON s.version_id=v.id
WHERE v.asset_id=?1
UNION ALL
SELECT 2, v.rowid, v.full_text, 0, NULL FROM transcript_versions v WHERE v.asset_id=?1
UNION ALL
SELECT 3, 0, o.ocr_text, coalesce(o.timestamp_ms,0), NULL FROM asset_ocr_blocks o WHERE o.asset_id=?1)sql";

// The same hits computed by SQLite itself, as JSON texts, unordered and
// possibly repeated: for an asset whose lines hold a value the program does
// not match itself (a BLOB, a time that is not an integer), and for an SQLite
// whose lower() folds more than ASCII. Lines as above; a line is kept when it
// holds the query, both compared after lower(); its snippet starts ?3
// characters before the first occurrence and holds at most ?4 characters; a
// version's full text is a line only when none of its segments holds the
// query.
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
  std::string id;  // empty until the candidate's row has been checked
  std::string quoted_id;
  std::int64_t rowid = 0;
};

// One hit: its JSON text as json_object writes it (what hits are ordered and
// told apart by) and, when the program made it, its values.
struct Hit {
  std::string json;
  bool made = false;  // false: only `json` is known (SQLite made it)
  std::string asset_id;
  std::optional<std::string> title;
  std::string text;
  std::int64_t start_ms = 0;
};

// Collects the hits asset by asset, in key order, until the limit is reached.
class HitCollector {
 public:
  HitCollector(sqlite3* conn, std::string_view query) : conn_(conn), query_(query) {}

  Result<void> prepare() {
    auto lines = db::Statement::prepare(conn_, SQL_ASSET_LINES);
    if (!lines) return std::unexpected(lines.error());
    lines_ = std::move(*lines);
    // A query without an ASCII letter is found in a line where it is found
    // in the line lowered, so no line needs lowering for it.
    fold_ = has_ascii_letter(query_);
    folded_query_ = ascii_lower(query_);
    by_sqlite_ = !sqlite_lower_is_ascii(conn_);
    return {};
  }

  bool full() const { return hits_.size() >= SEARCH_HIT_LIMIT; }

  // The hits of one asset; a repeat of the asset just collected adds nothing.
  Result<void> add_asset(const std::string& id) {
    if (id == previous_) return {};
    previous_ = id;
    const std::size_t first = hits_.size();
    auto made = by_sqlite_ ? Result<bool>(false) : match_lines(id);
    if (!made) return std::unexpected(made.error());
    if (!*made) {
      hits_.resize(first);
      if (auto r = add_asset_by_sqlite(id); !r) return r;
    }
    // Byte order of the JSON texts, as SQLite's BINARY collation compares.
    const auto begin = hits_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, hits_.end(), [](const Hit& a, const Hit& b) { return a.json < b.json; });
    hits_.erase(std::unique(begin, hits_.end(), [](const Hit& a, const Hit& b) { return a.json == b.json; }),
                hits_.end());
    return {};
  }

  Result<nlohmann::json> reply() const {
    nlohmann::json out = nlohmann::json::array();
    const std::size_t n = std::min(hits_.size(), SEARCH_HIT_LIMIT);
    for (std::size_t i = 0; i < n; ++i) {
      const Hit& hit = hits_[i];
      // What parsing the JSON text would give, without the parse; a text
      // that is not valid UTF-8 is left to the parser, which refuses it.
      if (hit.made && base::is_valid_utf8(hit.asset_id) && base::is_valid_utf8(hit.text) &&
          (!hit.title || base::is_valid_utf8(*hit.title))) {
        nlohmann::json object(nlohmann::json::value_t::object);
        object["assetId"] = hit.asset_id;
        object["title"] = hit.title ? nlohmann::json(*hit.title) : nlohmann::json(nullptr);
        object["text"] = hit.text;
        object["startMs"] = hit.start_ms;
        out.push_back(std::move(object));
        continue;
      }
      auto parsed = base::parse_json(hit.json);
      if (!parsed) return std::unexpected(parsed.error());
      out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  struct Line {
    int kind;
    std::int64_t version;
    std::string text;
    std::int64_t time;
  };

  // Matches the asset's lines here. Answers false, having added nothing, when
  // a value is one that SQLite must judge.
  Result<bool> match_lines(const std::string& id) {
    lines_.reset();
    if (auto r = lines_.bind_values(id); !r) return std::unexpected(r.error());
    sqlite3_stmt* stmt = lines_.get();
    std::optional<std::string> title;
    lines_buffer_.clear();
    for (;;) {
      auto row = lines_.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const int kind = sqlite3_column_int(stmt, 0);
      if (sqlite3_column_type(stmt, 2) != SQLITE_TEXT || sqlite3_column_type(stmt, 3) != SQLITE_INTEGER) return false;
      if (kind == 0) {
        if (sqlite3_column_type(stmt, 4) != SQLITE_TEXT) return false;
        title = lines_.column_text(4);
      }
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 2));
      lines_buffer_.push_back(Line{kind, sqlite3_column_int64(stmt, 1),
                                   std::string(bytes == nullptr ? "" : bytes,
                                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2))),
                                   sqlite3_column_int64(stmt, 3)});
    }
    // The versions with a segment that holds the query give no full-text line.
    std::vector<std::int64_t> found_in_segment;
    std::vector<std::size_t> positions(lines_buffer_.size(), 0);
    for (std::size_t i = 0; i < lines_buffer_.size(); ++i) {
      const Line& line = lines_buffer_[i];
      if (line.kind == 2) continue;
      positions[i] = find(line.text);
      if (line.kind == 1 && positions[i] > 0) found_in_segment.push_back(line.version);
    }
    for (std::size_t i = 0; i < lines_buffer_.size(); ++i) {
      const Line& line = lines_buffer_[i];
      if (line.kind == 2 && std::find(found_in_segment.begin(), found_in_segment.end(), line.version) ==
                                found_in_segment.end()) {
        positions[i] = find(line.text);
      }
      if (positions[i] == 0) continue;
      const std::size_t start =
          positions[i] > static_cast<std::size_t>(SEARCH_SNIPPET_LEAD) ? positions[i] - SEARCH_SNIPPET_LEAD : 1;
      Hit hit;
      hit.made = true;
      hit.asset_id = id;
      hit.title = title;
      hit.text = std::string(sqlite_substr(line.text, start, SEARCH_SNIPPET_CHARS));
      hit.start_ms = line.time;
      // {"assetId":…,"title":…,"text":…,"startMs":…} as json_object writes it.
      hit.json.reserve(64 + id.size() + (title ? title->size() : 4) + hit.text.size());
      hit.json = "{\"assetId\":";
      append_sqlite_json_string(hit.json, id);
      hit.json += ",\"title\":";
      if (title) {
        append_sqlite_json_string(hit.json, *title);
      } else {
        hit.json += "null";
      }
      hit.json += ",\"text\":";
      append_sqlite_json_string(hit.json, hit.text);
      hit.json += ",\"startMs\":";
      hit.json += std::to_string(line.time);
      hit.json += '}';
      hits_.push_back(std::move(hit));
    }
    return true;
  }

  // instr(lower(line), lower(query)).
  std::size_t find(const std::string& line) const {
    return fold_ ? sqlite_instr(ascii_lower(line), folded_query_) : sqlite_instr(line, folded_query_);
  }

  Result<void> add_asset_by_sqlite(const std::string& id) {
    if (!sqlite_hits_.get()) {
      auto stmt = db::Statement::prepare(conn_, SQL_ASSET_HITS);
      if (!stmt) return std::unexpected(stmt.error());
      sqlite_hits_ = std::move(*stmt);
    }
    sqlite_hits_.reset();
    if (auto r = sqlite_hits_.bind_values(id, query_, SEARCH_SNIPPET_LEAD, SEARCH_SNIPPET_CHARS); !r) return r;
    for (;;) {
      auto row = sqlite_hits_.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      Hit hit;
      hit.json = sqlite_hits_.column_text(0);
      hits_.push_back(std::move(hit));
    }
    return {};
  }

  sqlite3* conn_;
  std::string_view query_;
  std::string folded_query_;
  bool fold_ = false;
  bool by_sqlite_ = false;
  db::Statement lines_;
  db::Statement sqlite_hits_;
  std::vector<Line> lines_buffer_;
  std::vector<Hit> hits_;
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
                                                      const std::string& match, const std::string& pattern,
                                                      const SearchPlan& plan) {
  // The candidates' rowids, in rowid order, up to one past the look-up limit.
  auto candidates_stmt = db::Statement::prepare(conn, short_query ? SQL_PAIR_ROWIDS : SQL_PHRASE_ROWIDS);
  if (!candidates_stmt) return std::unexpected(candidates_stmt.error());
  if (auto r = candidates_stmt->bind_values(match); !r) return std::unexpected(r.error());
  std::vector<std::int64_t> rowids;
  auto read_rowids = [&](std::size_t limit) -> Result<bool> {  // true: more remain
    while (rowids.size() < limit) {
      auto row = candidates_stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return false;
      rowids.push_back(candidates_stmt->column_int64(0));
    }
    return true;
  };
  auto more = read_rowids(plan.key_lookup_limit + 1);
  if (!more) return std::unexpected(more.error());
  HitCollector hits(conn, query);
  if (rowids.empty()) return hits.reply();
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

  if (!*more) {
    auto keyed = db::Statement::prepare(conn, short_query ? SQL_PAIR_KEYS : SQL_PHRASE_KEYS);
    if (!keyed) return std::unexpected(keyed.error());
    if (auto r = keyed->bind_values(match); !r) return std::unexpected(r.error());
    std::vector<Candidate> candidates;
    candidates.reserve(rowids.size());
    for (;;) {
      auto row = keyed->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (!keyed->column_is_null(1)) {
        candidates.push_back(Candidate{"", keyed->column_text(1), keyed->column_int64(0)});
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

  // Many candidates: walk every key in order and take the candidates'. A
  // candidate without a key is never met here; the keys are written with
  // every full-text row, so a live row has one. How many rows hold the query
  // is told by how far into the rowids the first ones reach.
  auto last = db::query_one(conn, SQL_LAST_KEYED_ROWID, [](const db::Statement& s) { return s.column_int64(0); });
  if (!last) return std::unexpected(last.error());
  const std::int64_t reached = std::max<std::int64_t>(rowids.back(), 1);
  const double estimate = static_cast<double>(rowids.size()) * static_cast<double>(std::max(*last, reached)) /
                          static_cast<double>(reached);
  bool dense = estimate > plan.dense_candidates;
  double questions_left = estimate / plan.question_cost_in_rows;
  db::Statement has_row;
  if (dense) {
    auto prepared = db::Statement::prepare(conn, short_query ? SQL_PAIR_HAS_ROW : SQL_PHRASE_HAS_ROW);
    if (!prepared) return std::unexpected(prepared.error());
    has_row = std::move(*prepared);
  }
  auto read_all = [&]() -> Result<void> {
    auto rest = read_rowids(std::numeric_limits<std::size_t>::max());
    if (!rest) return std::unexpected(rest.error());
    if (!std::is_sorted(rowids.begin(), rowids.end())) std::sort(rowids.begin(), rowids.end());
    return {};
  };
  if (!dense) {
    if (auto r = read_all(); !r) return std::unexpected(r.error());
  }
  auto is_candidate = [&](std::int64_t rowid) -> Result<bool> {
    if (dense && questions_left < 1) {
      dense = false;
      if (auto r = read_all(); !r) return std::unexpected(r.error());
    }
    if (!dense) return std::binary_search(rowids.begin(), rowids.end(), rowid);
    questions_left -= 1;
    has_row.reset();
    if (auto r = has_row.bind_values(match, rowid); !r) return std::unexpected(r.error());
    return has_row.step();
  };
  auto keys = db::Statement::prepare(conn, SQL_KEYS_IN_ORDER);
  if (!keys) return std::unexpected(keys.error());
  while (!hits.full()) {
    auto row = keys->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t rowid = keys->column_int64(0);
    auto candidate = is_candidate(rowid);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) continue;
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
  return search_assets(conn, query, SearchPlan{});
}

Result<nlohmann::json> search_assets(sqlite3* conn, std::string_view query, const SearchPlan& plan) {
  if (base::is_blank(query)) return nlohmann::json::array();

  if (base::count_code_points(query) > 2) {
    // One FTS5 phrase; with the trigram tokenizer it matches the query as a
    // substring.
    const std::string phrase = "\"" + escape_search_text(query, '"', "\"\"") + "\"";
    auto indexed = search_by_index(conn, query, false, phrase, "", plan);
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
    auto indexed = search_by_index(conn, query, true, "\"" + token + "\"", pattern, plan);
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
