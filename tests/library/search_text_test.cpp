// The program's copies of lower(), instr(), substr() and json_object()'s text
// writing, compared byte for byte with SQLite's own on texts that tell them
// apart: ASCII case, CJK and four-byte characters, every control byte, quotes
// and backslashes, embedded NULs and invalid UTF-8 (stray continuation bytes,
// truncated sequences, lead bytes without followers).
#include "library/search_text.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>


namespace vantrel::testing {
namespace {

using library::append_sqlite_json_string;
using library::ascii_lower;
using library::sqlite_instr;
using library::sqlite_substr;

class SearchTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &conn_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(conn_); }

  // Runs `sql` with the texts bound as TEXT values; its one column read back
  // as bytes (or as an integer when `integer`).
  std::string text_of(const char* sql, const std::vector<std::string>& texts, std::vector<std::int64_t> ints = {}) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(conn_);
    int i = 0;
    for (const std::string& t : texts) sqlite3_bind_text(stmt, ++i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    for (std::int64_t v : ints) sqlite3_bind_int64(stmt, ++i, v);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(conn_);
    std::string out(static_cast<const char*>(sqlite3_column_blob(stmt, 0)) ? static_cast<const char*>(sqlite3_column_blob(stmt, 0)) : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t int_of(const char* sql, const std::vector<std::string>& texts) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_, sql, -1, &stmt, nullptr), SQLITE_OK);
    int i = 0;
    for (const std::string& t : texts) sqlite3_bind_text(stmt, ++i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::int64_t v = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return v;
  }

  sqlite3* conn_ = nullptr;
};

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> t = {
        "",
        "Hello World",
        "今天天气很好，我们去公园",
        "🎬片场 cafe\u0301 MIXED case Äpfel",
        "say \"hi\" \\ back",
        std::string("nul\0inside 天气", 17),
        bytes({0x80, 0x80, 'a', 0xE5, 0xA4, 'b', 0xC3}),             // stray and truncated sequences
        bytes({0xE5, 0xA4, 0xA9, 0xBF, 0xE6, 0xB0, 0x94, 0xFF, 0xFE}),  // a continuation after a whole character
        std::string(150, 'x') + "尾巴",
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c == 0 ? 0x7F : c);
    t.push_back(controls);
    return t;
  }();
  return all;
}

TEST_F(SearchTextTest, LowerAndJsonStringsAreSqlitesOwn) {
  ASSERT_TRUE(library::sqlite_lower_is_ascii(conn_));
  for (const std::string& t : texts()) {
    EXPECT_EQ(ascii_lower(t), text_of("SELECT lower(?1)", {t})) << ::testing::PrintToString(t);
    std::string mine = "[";
    append_sqlite_json_string(mine, t);
    mine += "]";
    // json_object() writes a text the way json_array() does.
    if (t.find('\0') == std::string::npos) {
      EXPECT_EQ(mine, text_of("SELECT json_array(?1)", {t})) << ::testing::PrintToString(t);
    }
  }
}

TEST_F(SearchTextTest, InstrAndSubstrAreSqlitesOwn) {
  const std::vector<std::string> needles = {"天气", "o", "l", "W", "\"", "x尾", bytes({0x80}), bytes({0xA4}),
                                            bytes({0xBF, 0xE6}), "a", bytes({0xE6, 0xB0}), "公园", "尾巴", "inside"};
  for (const std::string& h : texts()) {
    for (const std::string& n : needles) {
      const std::size_t position = sqlite_instr(h, n);
      EXPECT_EQ(static_cast<std::int64_t>(position), int_of("SELECT instr(?1,?2)", {h, n}))
          << ::testing::PrintToString(h) << " / " << ::testing::PrintToString(n);
    }
    for (std::int64_t start : {1, 2, 3, 5, 21, 140, 200}) {
      for (std::int64_t count : {1, 4, 120}) {
        EXPECT_EQ(std::string(sqlite_substr(h, static_cast<std::size_t>(start), static_cast<std::size_t>(count))),
                  text_of("SELECT substr(?1,?2,?3)", {h}, {start, count}))
            << ::testing::PrintToString(h) << " " << start << " " << count;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
