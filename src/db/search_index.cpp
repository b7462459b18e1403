// The search keys and the character-pair index (see search_index.h).
#include "db/search_index.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sql.h"

namespace vantrel::db {

namespace {

// Contentless with no positions or sizes: it only answers which rowids hold a
// token, which is all a short query asks, at the least space.
constexpr std::string_view SQL_CREATE_KEYS =
    "CREATE TABLE assets_fts_keys(fts_rowid INTEGER PRIMARY KEY, quoted_id TEXT NOT NULL)";
constexpr std::string_view SQL_CREATE_KEYS_INDEX =
    "CREATE INDEX idx_assets_fts_keys_quoted_id ON assets_fts_keys(quoted_id)";
constexpr std::string_view SQL_CREATE_PAIRS =
    "CREATE VIRTUAL TABLE assets_fts_pairs USING fts5("
    "grams, content='', detail=none, columnsize=0, tokenize='ascii')";
// An asset's key goes with the asset; its full-text row goes by the trigger
// delete_asset_children.
constexpr std::string_view SQL_CREATE_KEY_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS delete_asset_search_key AFTER DELETE ON assets "
    "BEGIN DELETE FROM assets_fts_keys WHERE quoted_id=json_quote(OLD.id); END";

constexpr std::string_view SQL_HAS_KEYS =
    "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='assets_fts_keys')";

constexpr std::string_view SQL_INSERT_KEY =
    "INSERT OR REPLACE INTO assets_fts_keys(fts_rowid,quoted_id) VALUES(?1,json_quote(?2))";
constexpr std::string_view SQL_DELETE_KEY = "DELETE FROM assets_fts_keys WHERE fts_rowid=?";
constexpr std::string_view SQL_INSERT_PAIRS = "INSERT INTO assets_fts_pairs(rowid,grams) VALUES(?1,?2)";
constexpr std::string_view SQL_DELETE_PAIRS =
    "INSERT INTO assets_fts_pairs(assets_fts_pairs,rowid,grams) VALUES('delete',?1,?2)";

constexpr std::string_view SQL_ALL_FTS_ROWS =
    "SELECT rowid,asset_id,"
    "coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'') "
    "FROM assets_fts";

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) {
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
  }
}

// The characters of `text` as LIKE steps through UTF-8: a byte, then every
// continuation byte (10xxxxxx) after it. ASCII upper-case letters are folded.
std::vector<std::string> like_characters(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string ch(text.substr(i, end - i));
    if (ch.size() == 1 && ch[0] >= 'A' && ch[0] <= 'Z') ch[0] = static_cast<char>(ch[0] - 'A' + 'a');
    out.push_back(std::move(ch));
    i = end;
  }
  return out;
}

class Writer {
 public:
  static Result<Writer> prepare(sqlite3* conn) {
    Writer w;
    for (auto [stmt, sql] : {std::pair{&w.insert_key_, SQL_INSERT_KEY}, std::pair{&w.insert_pairs_, SQL_INSERT_PAIRS}}) {
      auto prepared = Statement::prepare(conn, sql);
      if (!prepared) return std::unexpected(prepared.error());
      *stmt = std::move(*prepared);
    }
    return w;
  }

  Result<void> add(std::int64_t rowid, std::string_view asset_id, std::string_view text) {
    insert_key_.reset();
    if (auto r = insert_key_.bind_values(rowid, asset_id); !r) return r;
    if (auto r = insert_key_.run(); !r) return std::unexpected(r.error());
    insert_pairs_.reset();
    if (auto r = insert_pairs_.bind_values(rowid, search_pairs_document(text)); !r) return r;
    if (auto r = insert_pairs_.run(); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  Statement insert_key_;
  Statement insert_pairs_;
};

// The distinct characters and pairs of `text` as hex tokens, sorted.
std::vector<std::string> pair_tokens(std::string_view text) {
  const std::vector<std::string> chars = like_characters(text);
  std::vector<std::string> out;
  out.reserve(2 * chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    std::string token;
    append_hex(token, chars[i]);
    out.push_back(token);
    if (i + 1 < chars.size()) {
      append_hex(token, chars[i + 1]);
      out.push_back(std::move(token));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

// A character as LIKE reads it (ASCII letters folded), packed into one
// number: its bytes, the first most significant, below its length in the
// top byte. Valid UTF-8 has characters of at most 4 bytes; a packed one may
// have up to 7.
using PackedChar = std::uint64_t;
constexpr std::size_t PACKED_CHAR_MAX = 7;

// A character (second == 0) or a pair of adjacent characters, packed.
struct Gram {
  PackedChar first;
  PackedChar second;
  auto operator<=>(const Gram&) const = default;
};

void append_packed_hex(std::string& out, PackedChar c) {
  const auto length = static_cast<std::size_t>(c >> 56);
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned>((c >> (8 * (length - 1 - i))) & 0xFF);
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
}

// The distinct characters and pairs of `text`, sorted, as packed grams; none
// when a character is too long to pack (invalid UTF-8 only), for the caller
// to take pair_tokens instead. Sorting numbers rather than texts is what
// makes comparing a row's old and new grams cheap.
std::optional<std::vector<Gram>> packed_grams(std::string_view text) {
  std::vector<PackedChar> chars;
  chars.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (end - i > PACKED_CHAR_MAX) return std::nullopt;
    PackedChar c = 0;
    for (std::size_t k = i; k < end; ++k) {
      unsigned char b = static_cast<unsigned char>(text[k]);
      if (end - i == 1 && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
      c = (c << 8) | b;
    }
    chars.push_back(c | (static_cast<PackedChar>(end - i) << 56));
    i = end;
  }
  std::vector<Gram> out;
  out.reserve(2 * chars.size());
  for (std::size_t k = 0; k < chars.size(); ++k) {
    out.push_back(Gram{chars[k], 0});
    if (k + 1 < chars.size()) out.push_back(Gram{chars[k], chars[k + 1]});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string join_grams(const std::vector<Gram>& grams) {
  std::string out;
  out.reserve(grams.size() * 13);
  for (const Gram& g : grams) {
    if (!out.empty()) out += ' ';
    append_packed_hex(out, g.first);
    if (g.second != 0) append_packed_hex(out, g.second);
  }
  return out;
}

// The documents of what `before` holds and `after` does not, and the reverse.
template <class T>
std::pair<std::string, std::string> differences(const std::vector<T>& before, const std::vector<T>& after,
                                                std::string (*join)(const std::vector<T>&)) {
  std::vector<T> removed;
  std::vector<T> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  return {join(removed), join(added)};
}

}  // namespace

std::string search_pairs_document(std::string_view text) {
  if (auto grams = packed_grams(text)) return join_grams(*grams);
  return join_tokens(pair_tokens(text));
}

std::string search_pairs_token(std::string_view query) {
  const std::vector<std::string> chars = like_characters(query);
  if (chars.empty() || chars.size() > 2) return "";
  std::string out;
  for (const std::string& ch : chars) append_hex(out, ch);
  return out;
}

Result<void> index_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view asset_id, std::string_view text) {
  auto writer = Writer::prepare(conn);
  if (!writer) return std::unexpected(writer.error());
  return writer->add(rowid, asset_id, text);
}

Result<void> unindex_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view text) {
  if (auto r = execute(conn, SQL_DELETE_KEY, rowid); !r) return std::unexpected(r.error());
  if (auto r = execute(conn, SQL_DELETE_PAIRS, rowid, search_pairs_document(text)); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

Result<void> reindex_fts_row(sqlite3* conn, std::int64_t rowid, std::string_view asset_id, std::string_view old_text,
                             std::string_view new_text) {
  const auto before = packed_grams(old_text);
  const auto after = packed_grams(new_text);
  const auto [removed, added] = before && after ? differences(*before, *after, join_grams)
                                                : differences(pair_tokens(old_text), pair_tokens(new_text), join_tokens);
  if (auto r = execute(conn, SQL_INSERT_KEY, rowid, asset_id); !r) return std::unexpected(r.error());
  // A delete and an insert of the row, each with only the tokens that
  // differ: the index takes every token's entry for a row on its own, and
  // the row counts stay as a full rewrite leaves them.
  if (auto r = execute(conn, SQL_DELETE_PAIRS, rowid, removed); !r) return std::unexpected(r.error());
  if (auto r = execute(conn, SQL_INSERT_PAIRS, rowid, added); !r) return std::unexpected(r.error());
  return {};
}

Result<std::int64_t> ensure_search_index(sqlite3* conn) {
  auto has = query_one(conn, SQL_HAS_KEYS, [](const Statement& s) { return s.column_bool(0); });
  if (!has) return std::unexpected(has.error());
  if (*has) {
    if (auto r = execute(conn, SQL_CREATE_KEY_TRIGGER); !r) return std::unexpected(r.error());
    return 0;
  }

  // All or nothing: a library with the tables must have every row in them.
  std::optional<Transaction> tx;
  if (sqlite3_get_autocommit(conn) != 0) {
    auto begun = Transaction::begin(conn, Transaction::Kind::Immediate);
    if (!begun) return std::unexpected(begun.error());
    tx.emplace(std::move(*begun));
  }
  for (std::string_view sql : {SQL_CREATE_KEYS, SQL_CREATE_PAIRS, SQL_CREATE_KEY_TRIGGER}) {
    if (auto r = execute(conn, sql); !r) return std::unexpected(r.error());
  }
  auto writer = Writer::prepare(conn);
  if (!writer) return std::unexpected(writer.error());
  auto rows = Statement::prepare(conn, SQL_ALL_FTS_ROWS);
  if (!rows) return std::unexpected(rows.error());
  std::int64_t written = 0;
  for (;;) {
    auto row = rows->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto r = writer->add(rows->column_int64(0), rows->column_text(1), rows->column_text(2)); !r) {
      return std::unexpected(r.error());
    }
    ++written;
  }
  // The key index is built once over the filled table rather than kept
  // up to date row by row.
  if (auto r = execute(conn, SQL_CREATE_KEYS_INDEX); !r) return std::unexpected(r.error());
  if (tx) {
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  return written;
}

}  // namespace vantrel::db
