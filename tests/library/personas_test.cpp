// savePersona against a real library.
#include "library/personas.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "library/core_fixture.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;

TEST(SavePersona, CreatesThenReplacesWhole) {
  CoreDb db;
  // The name has spaces around it and the profile has a field of its own making. Both must be
  // stored unchanged, since trimming serves only the blank check.
  json persona = {{"name", " 品牌 "}, {"tone", "亲切"}, {"extra", {{"nested", true}}}};
  auto id = library::save_persona(db.conn(), json{{"persona", persona}});
  ASSERT_TRUE(id) << id.error().chain();
  ASSERT_TRUE(id->is_string());
  EXPECT_TRUE(base::parse_uuid(id->get<std::string>()));
  EXPECT_EQ(db.text("SELECT name FROM brand_personas"), " 品牌 ");
  // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(json::parse(*db.text("SELECT profile_json FROM brand_personas")), persona);

  // Passing the returned id updates the same row. The profile is replaced and not merged, so tone
  // and extra are gone afterwards.
  auto again = library::save_persona(db.conn(), json{{"id", *id}, {"persona", {{"name", "新名"}}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM brand_personas"), 1);
  EXPECT_EQ(db.text("SELECT profile_json FROM brand_personas"), R"({"name":"新名"})");
}

TEST(SavePersona, Faults) {
  CoreDb db;
  struct Case {
    json args;
    std::string error;
  };
  // An absent id is fine and gets a new UUID, but an id that is present and null or a number is an
  // error. Blank text, U+3000 included, has a separate message shared by id and name.
  const std::vector<Case> cases = {
      {json{{"id", nullptr}, {"persona", {{"name", "n"}}}}, "Missing id"},
      {json{{"id", 7}, {"persona", {{"name", "n"}}}}, "Missing id"},
      {json::object(), "Missing name"},
      {json{{"persona", json::array()}}, "Missing name"},
      {json{{"persona", {{"name", 1}}}}, "Missing name"},
      {json{{"persona", {{"name", " \u3000 "}}}}, "人设 ID 和名称不能为空"},
      {json{{"id", ""}, {"persona", {{"name", "n"}}}}, "人设 ID 和名称不能为空"},
      {json{{"id", "  "}, {"persona", {{"name", "n"}}}}, "人设 ID 和名称不能为空"},
  };
  for (const Case& c : cases) {
    auto r = library::save_persona(db.conn(), c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
  }
  // None of the refused calls stored a row.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM brand_personas"), 0);
}

}  // namespace
}  // namespace vantrel::testing
