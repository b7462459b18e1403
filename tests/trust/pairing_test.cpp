// Pairing of the companion extension: id checks, the stored digest, and
// re-pairing that replaces the token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "db/sql.h"
#include "support/temp_dir.h"
#include "test_db.h"
#include "trust/pairing.h"

namespace vantrel::trust {
namespace {

// Exercises pairing end to end on a real database: an id is checked, a token is issued, and the
// table is then read directly to see what was kept. The calls under test share one connection, so
// earlier pairings remain visible to later assertions. Each test opens its own database in its own
// temporary folder.
const std::string ID = "abcdefghijklmnopabcdefghijklmnop";

TEST(Pairing, ExtensionIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {ID, true},
      {std::string(32, 'a'), true},
      {std::string(32, 'p'), true},
      {"Abcdefghijklmnopabcdefghijklmnop", false},  // upper case
      {"qbcdefghijklmnopabcdefghijklmnop", false},  // letter after "p"
      {ID.substr(0, 31), false},
      {ID + "a", false},
      {" " + ID.substr(0, 31), false},
      {ID.substr(0, 31) + " ", false},
      {" " + ID, false},
      {std::string(), false},
      {std::string(31, 'a') + '\0', false},
  };
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir);
  // Both entry points must agree on every id. The last id in the table has the full 32 characters
  // and ends in a NUL, so the length alone cannot refuse it.
  for (const auto& c : cases) {
    EXPECT_EQ(is_chromium_extension_id(c.id), c.valid) << c.id;
    auto r = pair_extension(conn.get(), c.id);
    EXPECT_EQ(r.has_value(), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(r.error().message(), "Invalid Chromium extension ID");
    }
  }
  // Refused ids stored nothing.
  EXPECT_EQ(*db::query_optional_int64(conn.get(), "SELECT COUNT(*) FROM bridge_pairings"), 3);
}

TEST(Pairing, RepairingReplacesTheToken) {
  testing::TempDir dir;
  auto conn = testing::open_test_database(dir);
  auto first = pair_op(conn.get(), {{"extensionId", ID}});
  auto second = pair_op(conn.get(), {{"extensionId", ID}});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->is_string() && second->is_string());
  std::string token = second->get<std::string>();
  EXPECT_NE(first->get<std::string>(), token);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Row {
    std::string id, hash, label, paired_at, last_used_at;
  };
  // SELECT * ties these indexes to the column order of the table, so a reordered schema breaks the
  // mapping.
  auto rows = db::query_list(conn.get(), "SELECT * FROM bridge_pairings", [](const db::Statement& s) {
    return Row{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4)};
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, ID);
  // The digest is taken over the 64 hex characters of the second token, not over the bytes they
  // spell.
  EXPECT_EQ((*rows)[0].hash, base::sha256_hex(token));
  EXPECT_EQ((*rows)[0].label, ID);
  EXPECT_LE((*rows)[0].paired_at, (*rows)[0].last_used_at);

  // A number in place of the id is reported as missing, not converted to text.
  auto missing = pair_op(conn.get(), {{"extensionId", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing extensionId");
}

TEST(Pairing, LowerHex) {
  // The starting "x" shows that output is appended, and 0x0f must become "0f" with its leading
  // zero.
  std::string out = "x";
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  to_lower_hex(bytes, out);
  EXPECT_EQ(out, "x000fa0ff");
}

}  // namespace
}  // namespace vantrel::trust
