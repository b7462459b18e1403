// Reading lark-cli's output: choosing the reply among noise and several
// objects, the token and table-id finders with their fixed paths and bounded
// search, the key hint, and the error builders that carry it.
#include "feishu/reply.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel::feishu {
namespace {

using nlohmann::json;

// An object whose top level marks it as a reply is preferred to unmarked ones, whether it comes
// before or after them. With no marked object the last non-empty one is taken, so {"x":1} {} gives
// {"x":1}, and an empty object is the answer only when there is nothing else. Text that fails to
// parse from one brace is tried again from a later one.
TEST(ParseCliJson, ChoosesTheReply) {
  struct Case {
    std::string output;
    json expected;  // null: fails
  };
  // Builds objects numbered 0 to 31, none of them marked. If a 33rd object were read, its "ok"
  // would win; the expected 31 shows that reading stopped before it.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += R"({"n":)" + std::to_string(i) + "}\n";
  const Case cases[] = {
      {R"({"a":1})", {{"a", 1}}},
      {" \n\t{}\r\n", json::object()},
      {"notice: updating\n{\"ok\":true,\"data\":{}}\ndone", {{"ok", true}, {"data", json::object()}}},
      {R"([{"ok":true}])", {{"ok", true}}},
      {R"({"code":0} {"x":1})", {{"code", 0}}},
      {R"({"x":1} {"ok":true})", {{"ok", true}}},
      {R"({"ok":1} {"code":2})", {{"code", 2}}},
      {R"({"x":1} {"y":2})", {{"y", 2}}},
      {R"({"x":1} {})", {{"x", 1}}},
      {R"({} {})", json::object()},
      {R"({"x":{"ok":true}} {"y":1})", {{"y", 1}}},  // a nested marker does not count
      {R"({"broken": tru {"ok":false})", {{"ok", false}}},
      {"\xEF\xBB\xBF{\"ok\":true}", {{"ok", true}}},
      {thirty_two + R"({"ok":true})", {{"n", 31}}},  // the 33rd object is never read
      {"", nullptr},
      {"   \n", nullptr},
      {"no json here", nullptr},
      {"{ { {", nullptr},
      {R"({"s":"\u00zz"})", nullptr},
  };
  for (const Case& c : cases) {
    auto reply = parse_cli_json(c.output);
    if (c.expected.is_null()) {
      ASSERT_FALSE(reply) << c.output;
      // Every kind of unusable output gives the same error, whether it is empty, plain text or
      // broken JSON.
      EXPECT_EQ(reply.error().message(), CLI_REPLY_INVALID);
    } else {
      ASSERT_TRUE(reply) << c.output;
      EXPECT_EQ(*reply, c.expected) << c.output;
    }
  }
}

// Reading to the end from each brace would cost about 262144 × 262144 / 2, or 34 billion,
// characters. The 20 seconds are generous so that a slow machine passes while quadratic work does
// not.
TEST(ParseCliJson, AdversarialBracesStayWithinTheScanBudget) {
  // 262144 unfinished braces: each would otherwise be read to the end.
  const std::string output(262144, '{');
  const auto start = std::chrono::steady_clock::now();
  auto reply = parse_cli_json(output);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), CLI_REPLY_INVALID);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ParseCliJson, RefusesDeepNestingAndInvalidUtf8) {
  // The text is well-formed JSON, 101 levels deep with the outer object, so only the depth can be
  // the reason for refusing it.
  std::string deep = R"({"ok":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(parse_cli_json(deep));
  // The byte 0xFF cannot occur anywhere in UTF-8.
  EXPECT_FALSE(parse_cli_json("{\"ok\":\"\xFF\"}"));
}

// The fixed paths are tried first and a search of the whole reply follows. A value is trimmed and
// must then have the token's form: 10 and 64 characters pass, 65 do not, and an underscore is
// refused. A value that is not a string is passed over, and nothing below "app_id" is searched.
TEST(FindBaseToken, PathsThenSearch) {
  struct Case {
    json reply;
    std::optional<std::string> expected;
  };
  const std::string token = "AbCdEf0123";
  const Case cases[] = {
      {{{"data", {{"base", {{"base_token", "  " + token + " "}}}}}}, token},
      {{{"data", {{"base_token", 5}, {"app_token", token}}}}, token},
      // path 1 decides and fails the form; the search finds the top-level one
      {{{"data", {{"base", {{"base_token", "abc"}}}}}, {"base_token", token}}, token},
      {{{"base_token", "has_underscore1"}}, std::nullopt},
      {{{"base_token", std::string(65, 'a')}}, std::nullopt},
      {{{"base_token", std::string(64, 'a')}}, std::string(64, 'a')},
      {{{"base_token", std::string(10, 'b')}}, std::string(10, 'b')},
      {{{"deep", {{"x", {{"appToken", token}}}}}}, token},
      {{{"app_id", {{"base_token", token}}}}, std::nullopt},
      {json::array({{{"base_token", token}}}), token},
      {"text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_base_token_in_output(c.reply), c.expected) << c.reply.dump();
}

// An id needs the lower-case prefix "tbl" and enough characters after it: "tbl123456" passes and
// "tbl12345" does not. A plain "id" counts inside "table" or "tables" but not inside "items",
// where it could belong to anything. The subtrees of "app_id" and "folder_token" are skipped.
TEST(FindTableId, PathsListAndSearch) {
  struct Case {
    json reply;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{{"data", {{"table", {{"id", " tblABC123 "}}}}}}, "tblABC123"},
      {{{"table_id", "tbl123456"}}, "tbl123456"},
      {{{"table_id", "tbl12345"}}, std::nullopt},
      {{{"table_id", "TBL123456"}}, std::nullopt},
      {{{"data", {{"tables", json::array({{{"table_id", "tblFirst01"}}})}}}}, "tblFirst01"},
      // only the second element holds an id: step 2 misses, the search finds it
      {{{"data", {{"tables", json::array({json::object(), {{"id", "tblSecond1"}}})}}}}, "tblSecond1"},
      {{{"items", json::array({{{"id", "tblInItems"}}})}}, std::nullopt},
      {{{"x", {{"tables", json::array({{{"id", "tblInTables"}}})}}}}, "tblInTables"},
      {{{"x", {{"table", {{"id", "tblInTable1"}}}}}}, "tblInTable1"},
      {{{"app_id", {{"table_id", "tblHidden01"}}}}, std::nullopt},
      {{{"folder_token", {{"table_id", "tblHidden01"}}}}, std::nullopt},
      // members are searched in byte order of their names, not text order
      {json::parse(R"({"zz":{"table_id":"tblZzzzzz1"},"aa":{"table_id":"tblAaaaaa1"}})"), "tblAaaaaa1"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_table_id_in_output(c.reply), c.expected) << c.reply.dump();
}

TEST(FindTableId, SearchLimits) {
  // 16 elements without an id, the 17th with one: never visited.
  json items = json::array();
  for (int i = 0; i < 16; ++i) items.push_back(json::object());
  items.push_back({{"table_id", "tblSeventeen"}});
  EXPECT_EQ(find_table_id_in_output({{"x", items}}), std::nullopt);
  // Removing one empty element moves the holder from 17th to 16th place, the last one visited.
  items.erase(items.begin());
  EXPECT_EQ(find_table_id_in_output({{"x", items}}), "tblSeventeen");

  // An object holding the id 6 levels below the reply is found, 7 is not.
  auto nested = [](int levels) {
    json value = {{"table_id", "tblDeep0001"}};
    for (int i = 0; i < levels; ++i) value = {{"n", value}};
    return value;
  };
  EXPECT_EQ(find_table_id_in_output(nested(6)), "tblDeep0001");
  EXPECT_EQ(find_table_id_in_output(nested(7)), std::nullopt);

  // 510 number members before the holder: its object is visit 512; 511: 513.
  auto wide = [](int numbers) {
    json reply = json::object();
    for (int i = 0; i < numbers; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "a%05d", i);
      reply[name] = i;
    }
    reply["z"] = {{"table_id", "tblWide0001"}};
    return reply;
  };
  EXPECT_EQ(find_table_id_in_output(wide(510)), "tblWide0001");
  EXPECT_EQ(find_table_id_in_output(wide(511)), std::nullopt);
}

// Top-level names come first, then the members of "data" with a "data." prefix, each group in byte
// order. Names with spaces or non-ASCII characters are left out, and a reply with nothing to list
// gives an empty hint.
TEST(ReplyKeysHint, ListsPlainNames) {
  struct Case {
    json reply;
    std::string expected;
  };
  json twelve = json::object();
  for (char c = 'a'; c < 'a' + 12; ++c) twelve[std::string(1, c)] = 1;
  // There are now 13 top-level names. Ten are listed, with "data" sorted between "d" and "e", and
  // no room is left for "data.x".
  twelve["data"] = {{"x", 1}};
  const Case cases[] = {
      {{{"ok", true}, {"data", {{"table_id", 1}, {"base_token", 2}}}},
       "（返回键：data,ok,data.base_token,data.table_id）"},
      {twelve, "（返回键：a,b,c,d,data,e,f,g,h,i）"},
      {{{"has space", 1}, {"中文", 2}, {"ok", 1}}, "（返回键：ok）"},
      {json::object(), ""},
      {{{"data", 5}}, "（返回键：data）"},
      {{{"data", {{"", 1}}}}, "（返回键：data,data.）"},
      {json::array({1}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reply_keys_hint(c.reply), c.expected) << c.reply.dump();
}

TEST(ErrorBuilders, PassValuesThroughOrAppendTheHint) {
  const json reply = {{"ok", true}, {"data", {{"table", json::object()}}}};
  // When a value is present the reply is not needed, so even one that is no object does no harm.
  EXPECT_EQ(*asset_table_id_error("tblX", json("not an object")), "tblX");
  EXPECT_EQ(asset_table_id_error(std::nullopt, reply).error().message(),
            "新建「作品素材库」未返回有效表 ID（返回键：data,ok,data.table）");
  // An array has no keys, so the message stands without a hint; the same goes for the non-ASCII
  // key and the null reply below.
  EXPECT_EQ(comment_table_id_error(std::nullopt, json::array()).error().message(), "新建评论子表未返回有效表 ID");
  EXPECT_EQ(base_token_error(std::nullopt, {{"中", 1}}).error().message(), "新建多维表格未返回有效 App Token");
  EXPECT_EQ(new_base_table_id_error(std::nullopt, {{"ok", 1}}).error().message(),
            "新建多维表格未返回有效作品主表 ID（返回键：ok）");
  EXPECT_EQ(link_base_token_error(std::nullopt, nullptr).error().message(), "链接中未解析出有效多维表格 App Token");
}

}  // namespace
}  // namespace vantrel::feishu
