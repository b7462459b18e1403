// Search against a real library, compared with a plain scan of the same texts
// written out here: one, two and three-or-more character Chinese queries,
// mixed-case ASCII, the LIKE wildcards and the phrase quote, snippet offsets,
// times, duplicates and the hit limit.
#include "library/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "db/asset_store.h"
#include "db/search_index.h"
#include "library/core_fixture.h"
#include "library/detail.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;

struct Segment {
  std::int64_t start_ms;
  std::string text;
};
struct Version {
  std::string full_text;
  std::vector<Segment> segments;
};
struct Ocr {
  std::optional<std::int64_t> timestamp_ms;
  std::string text;
};
struct Asset {
  std::string id;
  std::string title;
  std::string desc;
  std::vector<Version> versions;
  std::vector<Ocr> ocr;
};

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool contains_folded(const std::string& line, const std::string& query) {
  return ascii_lower(line).find(ascii_lower(query)) != std::string::npos;
}

// A JSON string as SQLite's json_object writes it (the test texts hold no
// control characters, where the two writers differ).
std::string quoted(const std::string& s) { return json(s).dump(); }

// What search must answer, by a plain scan over every asset's lines; with
// `candidates`, over those assets only.
std::vector<json> plain_scan(const std::vector<Asset>& assets, const std::string& query,
                             const std::optional<std::set<std::string>>& candidates = std::nullopt) {
  std::set<std::string> hits;  // JSON texts, ordered and distinct
  for (const Asset& a : assets) {
    if (candidates && !candidates->contains(a.id)) continue;
    std::vector<std::pair<std::string, std::int64_t>> lines = {{a.title + " " + a.desc, 0}};
    for (const Version& v : a.versions) {
      bool in_segment = false;
      for (const Segment& s : v.segments) {
        lines.emplace_back(s.text, s.start_ms);
        in_segment = in_segment || contains_folded(s.text, query);
      }
      if (!in_segment) lines.emplace_back(v.full_text, 0);
    }
    for (const Ocr& o : a.ocr) lines.emplace_back(o.text, o.timestamp_ms.value_or(0));
    for (const auto& [line, t] : lines) {
      const std::size_t at = ascii_lower(line).find(ascii_lower(query));
      if (at == std::string::npos) continue;
      const std::size_t position = base::count_code_points(std::string_view(line).substr(0, at)) + 1;
      const std::size_t skip = position > 21 ? position - 21 : 0;
      std::string_view rest = line;
      rest.remove_prefix(base::cut_code_points(rest, skip).size());
      const std::string snippet(base::cut_code_points(rest, 120));
      hits.insert("{\"assetId\":" + quoted(a.id) + ",\"title\":" + quoted(a.title) + ",\"text\":" + quoted(snippet) +
                  ",\"startMs\":" + std::to_string(t) + "}");
    }
  }
  std::vector<json> out;
  for (const std::string& h : hits) {
    if (out.size() == 100) break;
    out.push_back(json::parse(h));
  }
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void add(const Asset& a) {
    json doc = asset_doc(a.id, "douyin", "w-" + a.id, a.title);
    doc["descText"] = a.desc;
    auto id = db::save_asset(db_.conn(), doc);
    ASSERT_TRUE(id) << id.error().chain();
    for (std::size_t i = 0; i < a.versions.size(); ++i) {
      const Version& v = a.versions[i];
      json segments = json::array();
      std::int64_t seq = 0;
      for (const Segment& s : v.segments) {
        segments.push_back({{"seq", seq++}, {"startMs", s.start_ms}, {"endMs", s.start_ms + 500}, {"text", s.text}});
      }
      json args = {{"assetId", a.id}, {"kind", "machine_raw"}, {"engineName", "t"},
                   {"fullText", v.full_text}, {"segments", segments}};
      auto r = library::save_version(db_.conn(), args);
      ASSERT_TRUE(r) << r.error().chain();
    }
    std::int64_t frame = 0;
    for (const Ocr& o : a.ocr) {
      db_.exec("INSERT INTO asset_ocr_blocks(id,asset_id,frame_index,timestamp_ms,image_path,ocr_text,created_at) "
               "VALUES(?,?,?,?,'',?,'2024-01-01T00:00:00+00:00')",
               a.id + "-ocr-" + std::to_string(frame), a.id, frame, o.timestamp_ms, o.text);
      ++frame;
    }
    ASSERT_TRUE(db::refresh_asset_fts(db_.conn(), a.id));
    assets_.push_back(a);
  }

  // The assets a short query may find: the rows of the full-text table whose
  // four columns, joined without a separator, match the escaped LIKE pattern
  // (a plain scan of the table).
  std::set<std::string> like_candidates(const std::string& query) {
    std::string escaped;
    for (char c : query) {
      if (c == '~' || c == '%' || c == '_') escaped += '~';
      escaped += c;
    }
    auto ids = db::query_list(
        db_.conn(),
        "SELECT asset_id FROM assets_fts WHERE (coalesce(title,'')||coalesce(desc_text,'')||"
        "coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?1 ESCAPE '~'",
        [](const db::Statement& st) { return st.column_text(0); }, "%" + escaped + "%");
    EXPECT_TRUE(ids) << (ids ? "" : ids.error().chain());
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }

  // Every query of the table answered as the plain scan answers it.
  void expect_scan_results(const std::vector<std::string>& queries) {
    for (const std::string& q : queries) {
      EXPECT_EQ(search(q), json(plain_scan(assets_, q, like_candidates(q)))) << "query " << json(q).dump();
    }
  }

  json search(const std::string& query) {
    auto r = library::search_assets(db_.conn(), query);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().chain());
    return r ? *r : json();
  }

  CoreDb db_;
  std::vector<Asset> assets_;
};

TEST_F(SearchTest, FindsWhatAPlainScanFinds) {
  add({"a-title", "今天天气很好", "出门散步", {}, {}});
  add({"b-desc", "标题", "描述里说天气晴朗 100% 把握", {}, {}});
  add({"c-segments", "视频", "",
       {{"今天天气很好，我们去公园",
         {{0, "今天天"}, {1500, "气很好，我们去公园"}}}},  // "天气" only across the boundary
       {}});
  add({"d-ocr", "图片", "", {}, {{std::nullopt, "画面文字：天气预报"}, {4000, "第二帧 snake_case"}}});
  add({"e-ascii", "Hello World", "mixed CASE text with a \"quote\" and ~tilde~", {}, {}});
  add({"f-versions", "多版本", "",
       {{"第一版 hello there", {{100, "第一版"}, {200, "hello there"}}}, {"第二版没有分段 HELLO", {}}},
       {{7000, "hello there"}}});
  add({"g-none", "无关", "完全不相干的内容", {}, {}});

  const std::vector<std::string> queries = {
      "天",   "气",     "天气",  "天气很", "天气很好，我们", "晴朗 100", "Hello", "hELLO", "lo W",
      "lo",   "LL",     "O",     "%",      "_",              "~",        "a \"q", "\"",    "100%",
      "e_c",  "~t",     "snake", "不存在", "第二版",         "版",
  };
  for (const std::string& q : queries) {
    EXPECT_EQ(search(q), json(plain_scan(assets_, q))) << "query " << q;
  }
  // A sanity check that the comparison is not vacuous.
  EXPECT_EQ(search("天气").size(), 4u);
}

TEST_F(SearchTest, WildcardsAndQuotesAreLiteral) {
  add({"p1", "rate 100% sure", "", {}, {}});
  add({"p2", "rate 1000 sure", "", {}, {}});
  add({"u1", "snake_case", "", {}, {}});
  add({"u2", "snakeXcase", "", {}, {}});
  add({"t1", "a~b", "", {}, {}});
  add({"t2", "ab", "", {}, {}});
  add({"q1", "say \"hi\" now", "", {}, {}});
  auto ids = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const json& h : search(q)) out.push_back(h["assetId"]);
    return out;
  };
  EXPECT_EQ(ids("%"), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids("_"), std::vector<std::string>{"u1"});
  EXPECT_EQ(ids("~"), std::vector<std::string>{"t1"});
  EXPECT_EQ(ids("0%"), std::vector<std::string>{"p1"});
  EXPECT_EQ(ids("e_c"), std::vector<std::string>{"u1"});
  EXPECT_EQ(ids("\"hi\""), std::vector<std::string>{"q1"});
  EXPECT_EQ(ids("y \"h"), std::vector<std::string>{"q1"});
}

TEST_F(SearchTest, BlankQueryRunsNothing) {
  add({"a", "   ", "", {}, {}});
  for (const char* q : {"", " ", "\u3000\t"}) EXPECT_EQ(search(q), json::array()) << q;
}

TEST_F(SearchTest, SnippetsStartTwentyCharactersBeforeTheMatchAndHoldAtMost120) {
  const std::string head = "一二三四";                                 // match at character 5
  std::string line30;
  for (int i = 0; i < 29; ++i) line30 += "字";                          // match at character 30
  std::string long_tail;
  for (int i = 0; i < 200; ++i) long_tail += "尾";
  add({"s1", head + "目标词在这里", "", {}, {}});
  add({"s2", "", "", {}, {{1, line30 + "目标词" + long_tail}}});
  json hits = search("目标词");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["text"], head + "目标词在这里" + " ");  // the title line is title, space, description
  const std::string s2 = hits[1]["text"];
  EXPECT_EQ(base::count_code_points(s2), 120u);
  std::string expected_start;
  for (int i = 0; i < 20; ++i) expected_start += "字";              // characters 10..29
  EXPECT_EQ(s2.rfind(expected_start + "目标词", 0), 0u);
  EXPECT_EQ(hits[1]["startMs"], 1);
}

TEST_F(SearchTest, TimesAndDuplicates) {
  add({"t", "title", "",
       {{"片段甲 片段乙", {{1500, "片段甲"}, {2500, "片段乙"}}}},
       {{std::nullopt, "片段甲"}, {1500, "片段甲"}}});  // one block equal to the segment, one without a time
  json hits = search("片段甲");
  std::multiset<std::int64_t> times;
  for (const json& h : hits) times.insert(h["startMs"].get<std::int64_t>());
  EXPECT_EQ(times, (std::multiset<std::int64_t>{0, 1500})) << hits.dump();
}

TEST_F(SearchTest, AtMostOneHundredHitsOrderedByAsset) {
  db_.exec("BEGIN");  // one commit for the whole library
  for (int i = 119; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "id-%03d", i);
    add({id, "共同的词", "", {}, {{0, "共同的词"}}});
  }
  db_.exec("COMMIT");
  json hits = search("共同的词");
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits[0]["assetId"], "id-000");
  EXPECT_EQ(hits[99]["assetId"], "id-049");
  EXPECT_EQ(hits, json(plain_scan(assets_, "共同的词")));
}

// One- and two-character queries are answered from the character-pair index;
// the answer must be exactly the plain scan's. The library holds what that
// index could get wrong: a match across two columns, a pair at the very end,
// one-character columns, ASCII case (LIKE folds it, only for ASCII), four-byte
// and combining characters, the LIKE wildcards, the separator between joined
// versions and spaces; and queries holding a NUL, which ends a LIKE pattern.
TEST_F(SearchTest, ShortQueriesAnswerWhatThePlainScanAnswers) {
  add({"cross", "今天", "气温", {}, {}});                      // 天气 only across title and description
  add({"end", "开头", "", {}, {{3000, "结尾在此"}}});         // 此 is the last character of the row
  add({"one", "火", "", {}, {}});
  add({"ascii", "Hello World", "MiXeD", {}, {}});
  add({"latin", "Ärger", "über", {}, {}});                   // non-ASCII letters are not folded
  add({"emoji", "🎬片场", "cafe\u0301 ok", {}, {}});           // é written as e and a combining accent
  add({"wild", "100% a_b", "x~y", {}, {}});
  add({"versions", "版本", "",
       {{"第一1", {{0, "第一1"}}}, {"v第二", {{10, "v第二"}}}},   // joined as "第一1,v第二"
       {}});
  add({"space", "x", "描述 文字", {}, {}});
  add({"plain", "天气晴", "今天天气", {{"今天天气不错", {{0, "今天天气不错"}}}}, {{500, "天气"}}});

  expect_scan_results({"天气", "天", "气", "此", "在此", "火", "火x", "he", "HE", "o W", "ä", "Ä", "Är",
                       "🎬", "🎬片", "\u0301", "e\u0301", "%", "_", "~", "0%", "a_", "x~", "~y", "1,", ",v",
                       "\u3000天", " 文", "述 ", std::string("\0", 1), std::string("前\0", 4), "无",
                       "o", "l"});
}

// The pair index is what answers: with its entries gone, a short query finds
// nothing (the three-character phrase still does, from its own index).
TEST_F(SearchTest, ShortQueriesAreAnsweredFromThePairIndex) {
  add({"a", "火锅店", "", {}, {}});
  ASSERT_EQ(search("火锅").size(), 1u);
  db_.exec("INSERT INTO assets_fts_pairs(assets_fts_pairs) VALUES('delete-all')");
  EXPECT_EQ(search("火锅"), json::array());
  EXPECT_EQ(search("火锅店").size(), 1u);
}

// Rows come and go: the indexes keep up with deleted assets, rewritten rows
// and a rowid taken again by another asset, and a key table that disagrees
// with the full-text rows (a file written without it) makes search read the
// rows instead.
TEST_F(SearchTest, IndexesFollowDeletesRewritesAndReusedRows) {
  add({"k1", "天气晴朗", "", {}, {}});
  add({"k2", "阴天", "", {}, {}});
  add({"k3", "天气不好", "晴", {}, {}});
  db_.exec("DELETE FROM assets WHERE id='k3'");  // the last rowid: the next asset takes it again
  assets_.pop_back();
  add({"k4", "雨天", "无晴", {}, {}});
  const std::vector<std::string> queries = {"天气", "天", "晴", "晴朗", "天气晴", "天气不好", "无晴", "雨"};
  expect_scan_results(queries);
  EXPECT_EQ(db_.count("SELECT count(*) FROM assets_fts_keys"), 3);

  // A rewritten row (a new transcript) leaves no trace of the old texts.
  db_.exec("UPDATE assets SET title='多云' WHERE id='k1'");
  ASSERT_TRUE(db::refresh_asset_fts(db_.conn(), "k1"));
  assets_[0].title = "多云";
  expect_scan_results(queries);
  expect_scan_results({"多云", "多"});

  db_.exec("UPDATE assets_fts_keys SET quoted_id='\"zz\"'");
  expect_scan_results(queries);
  EXPECT_EQ(search("晴").size(), 1u);
}

// A row rewritten under its own rowid changes only the pair entries whose
// characters or pairs came or went: afterwards the index names exactly the
// rows that hold each character and pair, none lost and none left behind,
// whether the rewrite added a transcript version, changed a title in part or
// emptied it.
TEST_F(SearchTest, RewrittenRowsKeepThePairIndexExact) {
  add({"r1", "火锅探店", "成都", {}, {}});
  add({"r2", "探店vlog", "火锅", {{"今天吃火锅", {{0, "今天吃火锅"}}}}, {}});
  add({"r3", "无关", "", {}, {}});
  auto rewrite = [&](std::size_t i, const std::string& title, std::optional<Version> version = std::nullopt) {
    db_.exec("UPDATE assets SET title=? WHERE id=?", title, assets_[i].id);
    assets_[i].title = title;
    if (version) {
      json segments = json::array();
      for (const Segment& seg : version->segments) {
        segments.push_back({{"seq", 0}, {"startMs", seg.start_ms}, {"endMs", seg.start_ms + 500}, {"text", seg.text}});
      }
      auto r = library::save_version(db_.conn(), {{"assetId", assets_[i].id}, {"kind", "machine_raw"},
                                                  {"engineName", "t"}, {"fullText", version->full_text},
                                                  {"segments", segments}});
      ASSERT_TRUE(r) << r.error().chain();
      assets_[i].versions.push_back(*version);
    } else {
      ASSERT_TRUE(db::refresh_asset_fts(db_.conn(), assets_[i].id));
    }
  };
  rewrite(0, "火锅大排档");                                   // keeps 火, 火锅, 锅; drops 探店
  rewrite(1, "探店vlog", Version{"火锅又来了", {{10, "火锅又来了"}}});  // only adds
  rewrite(2, "");                                             // empties the title
  rewrite(2, "成都火锅");                                     // and fills it again
  rewrite(0, "火锅大排档");                                   // an unchanged text

  std::set<std::string> grams;
  for (const Asset& a : assets_) {
    std::string text = a.title + a.desc;
    for (const Version& v : a.versions) text += v.full_text;
    const std::u32string chars = *base::decode_utf8(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      grams.insert(base::encode_utf8(chars.substr(i, 1)));
      if (i + 1 < chars.size()) grams.insert(base::encode_utf8(chars.substr(i, 2)));
    }
  }
  grams.insert("探店");  // no longer in r1
  for (const std::string& g : grams) {
    auto ids = db::query_list(
        db_.conn(),
        "SELECT asset_id FROM assets_fts WHERE rowid IN "
        "(SELECT rowid FROM assets_fts_pairs WHERE assets_fts_pairs MATCH ?)",
        [](const db::Statement& st) { return st.column_text(0); }, "\"" + db::search_pairs_token(g) + "\"");
    ASSERT_TRUE(ids) << ids.error().chain();
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), like_candidates(g)) << g;
  }
  expect_scan_results({"火锅", "火", "探店", "成都", "又来", "vl", "大排档"});
}

// Enough candidates that search walks the key index in order instead of
// looking each one up: the first hundred hits are the same either way.
TEST_F(SearchTest, ManyCandidatesGiveTheFirstHundredInOrder) {
  db_.exec("BEGIN");
  for (int i = 2199; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "m-%04d", i);
    add({id, i % 7 == 0 ? "常见的词" : "常见词", "", {}, {}});
  }
  db_.exec("COMMIT");
  for (const std::string q : {"常见", "常", "常见的词", "见的"}) {
    const json hits = search(q);
    EXPECT_EQ(hits.size(), 100u) << q;
    EXPECT_EQ(hits, json(plain_scan(assets_, q))) << q;
  }
}

// Every way through many candidates (keys looked up one by one, the key
// index walked with every candidate read, the index asked about each key
// walked, and the switch from asking to reading mid-walk) gives the same
// answer, the plain scan's. Small plan values take each way on a small
// library: a word in nearly every asset, one in a third, and a rare one.
TEST_F(SearchTest, EveryWayThroughManyCandidatesGivesTheSameAnswer) {
  db_.exec("BEGIN");
  for (int i = 299; i >= 0; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "w-%03d", i);
    std::string title = i % 50 == 7 ? "罕见词汇" : "普通";
    if (i % 3 == 0) title += "三分之一";
    const std::string desc = i % 17 == 0 ? "" : "常用的字眼";
    add({id, title, desc, {{"常用的字眼 甲", {{i * 10, "常用的字眼"}, {i * 10 + 5, "甲"}}}}, {}});
  }
  db_.exec("COMMIT");
  const std::vector<std::string> queries = {"常用的字眼", "常用", "用", "三分之一", "三分", "罕见词汇", "罕", "字眼 甲"};
  const std::vector<library::SearchPlan> plans = {
      {},                    // as the program runs
      {5, 1e12, 400},        // walk, reading every candidate
      {5, 1, 1e-12},         // walk, asking about every key
      {5, 1, 1e12},          // about to ask, reads at once
      {5, 1, 30},            // asks a few times, then reads
  };
  for (const std::string& q : queries) {
    const json expected = plain_scan(assets_, q, like_candidates(q));
    for (std::size_t p = 0; p < plans.size(); ++p) {
      auto r = library::search_assets(db_.conn(), q, plans[p]);
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, expected) << "query " << q << ", plan " << p;
    }
  }
  EXPECT_EQ(search("常用的字眼").size(), 100u);
}

// Hits the program cuts itself must be the ones SQLite would cut, order
// included: asked here of the search statement in words, run by SQLite,
// for texts with JSON escapes, control characters, invalid UTF-8 and an
// embedded NUL, for a start time SQLite stores as a real number, and for
// mixed-case ASCII.
TEST_F(SearchTest, HitsAreTheOnesSqliteCuts) {
  add({"j-1", "quote \" and \\ back\x01", "tab\there 目标词 more", {}, {}});
  add({"j-2", "目标词 first", "", {{"目标词 片段 全文", {{0, "目标词 片段"}}}}, {}});
  add({"j-3", "Title 目标词", "", {}, {{std::nullopt, "OCR 目标词 text"}}});
  add({"j-4", "目标词 four", "", {{"目标词", {{0, "not yet"}}}}, {}});
  db_.exec("UPDATE asset_segments SET text=CAST(X'E79BAEE6A087E8AF8D80C3' AS TEXT) WHERE text='not yet'");
  db_.exec("UPDATE asset_segments SET start_ms=1500.5,end_ms=1600 WHERE text='目标词 片段'");
  db_.exec("UPDATE assets SET desc_text=CAST(X'00E79BAEE6A087E8AF8D' AS TEXT) WHERE id='j-3'");
  for (const char* id : {"j-1", "j-2", "j-3", "j-4"}) ASSERT_TRUE(db::refresh_asset_fts(db_.conn(), id));

  // The statement in words, run by SQLite.
  auto by_sqlite = [&](const std::string& query) {
    auto texts = db::query_list(db_.conn(), R"sql(
      WITH hits AS (SELECT asset_id FROM assets_fts WHERE assets_fts MATCH ?1),
      lines AS (
        SELECT a.id AS aid, a.title||' '||a.desc_text AS line, 0 AS t FROM assets a WHERE a.id IN hits
        UNION ALL
        SELECT v.asset_id, s.text, s.start_ms FROM transcript_versions v JOIN asset_segments s ON s.version_id=v.id
        WHERE v.asset_id IN hits
        UNION ALL
        SELECT v.asset_id, v.full_text, 0 FROM transcript_versions v WHERE v.asset_id IN hits
          AND NOT EXISTS(SELECT 1 FROM asset_segments s WHERE s.version_id=v.id AND instr(lower(s.text),lower(?2))>0)
        UNION ALL
        SELECT o.asset_id, o.ocr_text, coalesce(o.timestamp_ms,0) FROM asset_ocr_blocks o WHERE o.asset_id IN hits)
      SELECT DISTINCT json_object('assetId',aid,'title',(SELECT title FROM assets WHERE id=aid),
                                  'text',substr(line,max(1,instr(lower(line),lower(?2))-20),120),'startMs',t) AS j
      FROM lines WHERE instr(lower(line),lower(?2))>0 ORDER BY j LIMIT 100)sql",
        [](const db::Statement& st) { return st.column_text(0); },
        "\"" + library::escape_search_text(query, '"', "\"\"") + "\"", query);
    EXPECT_TRUE(texts) << (texts ? "" : texts.error().chain());
    json out = json::array();
    for (const std::string& t : texts ? *texts : std::vector<std::string>{}) out.push_back(json::parse(t));
    return out;
  };
  for (const std::string q : {"目标词", "标词 ", "TITLE 目", "ote \" a", "b\there", "目标词 片段", "标词 f"}) {
    auto r = library::search_assets(db_.conn(), q);
    if (q == "目标词") {
      // A segment of j-4 is not UTF-8: its hit cannot become JSON.
      EXPECT_FALSE(r) << (r ? r->dump(-1, ' ', false, json::error_handler_t::replace) : "");
      continue;
    }
    ASSERT_TRUE(r) << q << ": " << r.error().chain();
    EXPECT_EQ(*r, by_sqlite(q)) << "query " << q;
  }
  const json real_time = search("目标词 片段");
  ASSERT_EQ(real_time.size(), 1u);
  EXPECT_EQ(real_time[0]["startMs"], 1500.5);
}

// A library made before the indexes existed gets them on its next start,
// built from its full-text rows; search then answers as before.
TEST(SearchMigrationTest, AnOlderLibraryGetsTheIndexesOnItsNextStart) {
  TempDir dir;
  const auto file = dir.path() / "vantrel.sqlite3";
  {
    db::Connection conn = open_library(file, dir.path() / "media");
    for (const auto& [id, title] : {std::pair{"o1", "老库的天气"}, std::pair{"o2", "新的一天"}}) {
      auto saved = db::save_asset(conn.get(), asset_doc(id, "douyin", std::string("w-") + id, title));
      ASSERT_TRUE(saved) << saved.error().chain();
    }
    for (const char* sql : {"DROP TRIGGER delete_asset_search_key", "DROP TABLE assets_fts_keys",
                            "DROP TABLE assets_fts_pairs"}) {
      exec_sql(conn.get(), sql);
    }
  }
  db::Connection conn = open_library(file, dir.path() / "media");
  EXPECT_EQ(count_sql(conn.get(), "SELECT count(*) FROM assets_fts_keys"), 2);
  for (const auto& [query, expected] : {std::pair{"天气", 1u}, std::pair{"天", 2u}, std::pair{"老库的", 1u}}) {
    auto hits = library::search_assets(conn.get(), query);
    ASSERT_TRUE(hits) << hits.error().chain();
    EXPECT_EQ(hits->size(), expected) << query;
  }
  exec_sql(conn.get(), "DELETE FROM assets WHERE id='o1'");
  EXPECT_EQ(count_sql(conn.get(), "SELECT count(*) FROM assets_fts_keys"), 1);
}

TEST_F(SearchTest, OpReadsTheQueryArgument) {
  auto r = library::search_op(db_.conn(), json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Missing query");
}

}  // namespace
}  // namespace vantrel::testing
