// The Feishu settings view over a real settings table: defaults when nothing
// is stored, the secret never shown, automatic sync only with the two ids,
// unreadable stored text shown as nothing stored, and failures of the
// database itself.
#include "feishu/config_view.h"

#include <gtest/gtest.h>

#include "db/settings.h"
#include "support/library_db.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;

TEST(FeishuConfigView, Table) {
  struct Case {
    std::optional<std::string> stored;
    bool cli;
    json expected;
  };
  const json empty_view = {{"mode", "cli"},           {"baseToken", ""}, {"assetTableId", ""},
                           {"commentTableId", ""},    {"appId", ""},     {"hasSecret", false},
                           {"autoSync", false},       {"cliAvailable", false}, {"secretLocked", false}};
  auto view = [&](json patch) {
    json v = empty_view;
    v.merge_patch(patch);
    return v;
  };
  const Case cases[] = {
      {std::nullopt, false, empty_view},
      {std::nullopt, true, view({{"cliAvailable", true}})},
      {R"({})", false, empty_view},
      {R"([1,2])", false, empty_view},
      {R"("text")", false, empty_view},
      {R"({"mode":""})", false, empty_view},
      {R"({"mode":7,"baseToken":5,"appSecret":true})", false, empty_view},
      {R"({"mode":"https","baseToken":"bascnAbc1234","assetTableId":"tblAbc123","commentTableId":"tblC0mm3nt",
          "appId":"cli_1","appSecret":"s3cret","autoSync":true})",
       true,
       view({{"mode", "https"},
             {"baseToken", "bascnAbc1234"},
             {"assetTableId", "tblAbc123"},
             {"commentTableId", "tblC0mm3nt"},
             {"appId", "cli_1"},
             {"hasSecret", true},
             {"autoSync", true},
             {"cliAvailable", true}})},
      // automatic sync needs both ids
      {R"({"baseToken":"bascnAbc1234","autoSync":true})", false, view({{"baseToken", "bascnAbc1234"}})},
      {R"({"assetTableId":"tblAbc123","autoSync":true})", false, view({{"assetTableId", "tblAbc123"}})},
      // a stored autoSync that is not a boolean loads as true
      {R"({"baseToken":"b","assetTableId":"t","autoSync":"true"})", false,
       view({{"baseToken", "b"}, {"assetTableId", "t"}, {"autoSync", true}})},
      {R"({"baseToken":"b","assetTableId":"t","autoSync":false})", false,
       view({{"baseToken", "b"}, {"assetTableId", "t"}})},
      // unreadable stored text reads as nothing stored, so the page still works
      {"{not json", false, empty_view},
      {R"({"mode":"https"} trailing)", true, view({{"cliAvailable", true}})},
      {R"({"appSecret":""})", false, empty_view},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    testing::LibraryDb lib;
    if (c.stored) ASSERT_TRUE(db::put_setting(lib.conn(), FEISHU_CONFIG_KEY, *c.stored));
    auto v = feishu_config_view(lib.conn(), c.cli);
    ASSERT_TRUE(v.has_value()) << v.error().chain();
    EXPECT_EQ(*v, c.expected);
    EXPECT_EQ(v->dump().find("s3cret"), std::string::npos);
  }
}

TEST(FeishuConfigView, UnreadableSettingFails) {
  testing::LibraryDb lib;
  lib.exec("DROP TABLE settings");
  EXPECT_FALSE(feishu_config_view(lib.conn(), false).has_value());
}

}  // namespace
}  // namespace vantrel::feishu
