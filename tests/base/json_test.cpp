/*
 * Checks the JSON reader and writer at their limits: nesting depth, malformed text, raw NUL bytes,
 * halves of surrogate pairs and invalid UTF-8. Failures must arrive as a Result with a fixed
 * message and not as an exception, and the depth limit holds for reading and for writing.
 */
#include "base/json.h"

#include <string>

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(ParseJson, DepthLimitCountsContainersNotStrings) {
  // The default limit is inclusive: 512 levels pass and 513 do not.
  EXPECT_TRUE(parse_json(nested(512)).has_value());
  auto deep = parse_json(nested(513));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "JSON nesting too deep");
  EXPECT_TRUE(parse_json("{\"a\":{\"b\":1}}", 2).has_value());
  EXPECT_FALSE(parse_json("{\"a\":{\"b\":1}}", 1).has_value());
  // A bare number has depth 0 and passes even a limit of 0, while the object above has depth 2 and
  // fails a limit of 1.
  EXPECT_TRUE(parse_json("1", 0).has_value());
  // Brackets and escaped quotes inside strings are text.
  EXPECT_TRUE(parse_json(R"(["[[[[\"[[[["])", 1).has_value());
}

TEST(ParseJson, HugeBracketBodyIsRefusedWithoutParsing) {
  // The brackets are never closed, so the text is malformed too. That the error names the nesting
  // shows that depth is judged before syntax.
  std::string body(200 * 1024, '[');
  auto r = parse_json(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "JSON nesting too deep");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_json(objects).has_value());
}

TEST(ParseJson, MalformedTextIsInvalidWithLibraryCause) {
  // Besides broken syntax the list holds 1e400, which is well formed but beyond the range of a
  // double, and texts with something left over after a complete value.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\\x\"", "1e400", "[1]]"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "Invalid JSON") << text;
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_FALSE(r.error().cause()->message().empty());
  }
}

// The s suffix takes each text's length from the literal; a plain C string would end at the NUL
// and the test would never see what follows.
TEST(ParseJson, RawNulByteIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  // The library would stop at the NUL and accept the document before it.
  for (const std::string& text : {"{\"a\":1}\0garbage"s, "\"a\0b\""s, "1\0"s}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid JSON");
  }
}

TEST(ParseJson, ParsesValues) {
  auto r = parse_json(" {\"b\":[1,2.5,\"x\",null,true],\"a\":\"\\u4e2d\"} ");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["b"].size(), 5u);
  EXPECT_EQ((*r)["a"].get<std::string>(), "中");
}

TEST(ParseJson, HalfASurrogatePairReadsAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {R"("\ud83d")", fffd},
      {R"("标题\ud83d")", "标题" + fffd},
      {R"("\ude00 and")", fffd + " and"},
      {R"("\uD83D\uDE00")", grin},
      {R"("\ud83d\ud83d\ude00")", fffd + grin},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83d\n")", fffd + "\n"},
      // An escaped backslash followed by "ud83d" is text, not an escape.
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\\\ud83d")", "\\" + fffd},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.json);
    ASSERT_TRUE(r.has_value()) << c.json;
    EXPECT_EQ(r->get<std::string>(), c.text) << c.json;
    // A lone surrogate has no valid UTF-8 form, so a successful dump shows that the value can be
    // written out again.
    EXPECT_TRUE(dump_json(*r).has_value()) << c.json;
  }
  // In member names and deep inside a document as well.
  auto doc = parse_json(R"({"k\udc00":[{"title":"半个\ud83d"}],"ok":"\ud83d\ude00"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["k" + fffd][0]["title"].get<std::string>(), "半个" + fffd);
  EXPECT_EQ((*doc)["ok"].get<std::string>(), grin);
  // Malformed escapes stay the parser's business.
  for (const char* text : {R"("\ud83d\ude0")", R"("\ud8")", R"("\ud83d)", R"(\ud83d)"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "Invalid JSON") << text;
  }
}

TEST(DumpJson, InvalidUtf8IsAnErrorNotAThrow) {
  nlohmann::json v = {{"k", std::string("ok\xff")}};
  auto r = dump_json(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid UTF-8 in JSON text");
  // C3 opens a two-byte sequence that never gets its second byte. Member names must be covered
  // like values, because the library throws for both.
  nlohmann::json key_bad = {{std::string("\xc3"), 1}};
  EXPECT_FALSE(dump_json(key_bad).has_value());
}

TEST(DumpJson, CompactAndDepthChecked) {
  auto r = dump_json(nlohmann::json{{"b", 1}, {"a", {1, 2}}});
  ASSERT_TRUE(r.has_value());
  // The library keeps members sorted by name, so "a" comes first although it was added second.
  EXPECT_EQ(*r, R"({"a":[1,2],"b":1})");
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* cur = &deep;
  for (int i = 0; i < 600; ++i) {
    cur->push_back(nlohmann::json::array());
    // Steps into the array just added, so each round nests one level deeper instead of widening
    // the outer array.
    cur = &(*cur)[0];
  }
  // The outermost array counts as a level, hence 600 rounds give 601, which is past the limit of
  // 512.
  EXPECT_EQ(json_depth(deep), 601);
  auto d = dump_json(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "JSON nesting too deep");
}

}  // namespace
}  // namespace vantrel::base
