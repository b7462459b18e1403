// The OpArgs reading rules, one table per kind of member.
#include "base/op_args.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

using nlohmann::json;

TEST(OpArgs, RequiredText) {
  json args = {{"name", "  x  "}, {"empty", ""}, {"num", 3}, {"nul", nullptr}};
  auto ok = required_str_arg(args, "name");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "  x  ");  // not trimmed
  auto empty = required_str_arg(args, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  for (const char* key : {"num", "nul", "absent"}) {
    auto r = required_str_arg(args, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), std::string("Missing ") + key);
  }
}

TEST(OpArgs, NonObjectArgsMeanEveryMemberAbsent) {
  for (const json& args : {json(nullptr), json::array({"name"}), json("name"), json(1), json(true)}) {
    auto r = required_str_arg(args, "name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Missing name");
    EXPECT_FALSE(optional_str_arg(args, "name"));
    EXPECT_FALSE(flag_arg(args, "name"));
    EXPECT_FALSE(index_arg(args, "name"));
    auto b = required_bool_arg(args, "name");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "name");
  }
}

TEST(OpArgs, RequiredBooleanFailsWithTheMemberName) {
  json args = {{"on", true}, {"off", false}, {"text", "true"}, {"one", 1}};
  EXPECT_EQ(required_bool_arg(args, "on"), true);
  EXPECT_EQ(required_bool_arg(args, "off"), false);
  for (const char* key : {"text", "one", "enabled"}) {
    auto r = required_bool_arg(args, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), key);
  }
}

TEST(OpArgs, OptionalTextFlagAndIndex) {
  json args = {{"s", "v"},    {"t", true},  {"f", false}, {"ts", "true"}, {"one", 1},
               {"zero", 0},   {"big", 18446744073709551615ULL},           {"neg", -1},
               {"flt", 2.0},  {"str", "3"}, {"nul", nullptr}};
  EXPECT_EQ(optional_str_arg(args, "s"), "v");
  EXPECT_FALSE(optional_str_arg(args, "one"));
  EXPECT_FALSE(optional_str_arg(args, "nul"));

  EXPECT_TRUE(flag_arg(args, "t"));
  for (const char* key : {"f", "ts", "one", "nul", "absent"}) EXPECT_FALSE(flag_arg(args, key)) << key;

  EXPECT_EQ(index_arg(args, "zero"), 0u);
  EXPECT_EQ(index_arg(args, "one"), 1u);
  EXPECT_EQ(index_arg(args, "big"), 18446744073709551615ULL);
  for (const char* key : {"neg", "flt", "str", "nul", "t", "absent"}) EXPECT_FALSE(index_arg(args, key)) << key;
}

}  // namespace
}  // namespace vantrel::base
