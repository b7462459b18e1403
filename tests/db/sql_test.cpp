// The statement helpers: misuse refused before anything runs, JSON reads,
// transactions, and the shared named statements on a real schema.
#include "db/sql.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "schema_fixture.h"

namespace vantrel::db {
namespace {

using testing::AssetRow;
using testing::count;
using testing::exec;
using testing::insert_asset;
using testing::SchemaDb;
using testing::text;

TEST(Sql, ExecuteRefusesStatementsThatYieldRowsAndChangesNothing) {
  SchemaDb t;
  // The fixture's own rows go first, so the final count of 1 can only be the row inserted next.
  exec(t.db(), "DELETE FROM settings");
  exec(t.db(), "INSERT INTO settings VALUES('k','v')");
  // "SELECT 1 WHERE 0" would produce no row if run, so waiting for a row to appear is not enough
  // to refuse it. The two RETURNING statements would change the table if they were stepped, which
  // the count at the end would show.
  for (const char* sql : {"SELECT value FROM settings", "SELECT 1 WHERE 0",
                          "INSERT INTO settings VALUES('n','v') RETURNING key",
                          "DELETE FROM settings RETURNING key"}) {
    auto r = execute(t.db(), sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error().message(), RETURNED_RESULTS_ERROR) << sql;
  }
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings"), 1);
}

TEST(Sql, WrongParameterCountFailsBeforeRunning) {
  SchemaDb t;
  exec(t.db(), "DELETE FROM settings");
  // One placeholder and two values: the message gives the values passed first, then the number the
  // statement needs.
  auto two = execute(t.db(), "INSERT INTO settings VALUES('a',?)", "x", "y");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "Wrong number of parameters passed to query. Got 2, needed 1");
  std::vector<SqlValue> none;
  auto zero = execute_with_params(t.db(), "INSERT INTO settings VALUES('a',?)", none);
  ASSERT_FALSE(zero.has_value());
  // The query helper keeps the same rule as the execute helpers: one placeholder without a value
  // is an error, not a search for NULL that finds no row.
  auto q = query_optional_text(t.db(), "SELECT value FROM settings WHERE key=?");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings"), 0);
}

TEST(Sql, PreparationErrorsAreReturned) {
  SchemaDb t;
  struct Case {
    const char* sql;
    const char* message;  // empty: only that it fails
  } cases[] = {
      {"SELEC 1", ""},
      {"SELECT * FROM no_such_table", "no such table: no_such_table"},
      {"DELETE FROM settings; DELETE FROM cache_roots", "Multiple statements provided"},
      {"", "Empty SQL statement"},
  };
  for (const auto& c : cases) {
    auto r = execute(t.db(), c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    // Cases with an empty message skip the text comparison; their failure has already been
    // asserted.
    if (*c.message) {
      EXPECT_EQ(r.error().message(), c.message) << c.sql;
    }
  }
  // A trailing semicolon or comment is not a second statement.
  EXPECT_TRUE(execute(t.db(), "DELETE FROM settings; -- tidy\n").has_value());
}

TEST(Sql, ExecuteReportsChangedRowsAndBindsTypedValues) {
  SchemaDb t;
  exec(t.db(), "DELETE FROM settings");
  // The vector form carries values whose types are chosen at run time, here a text and a 64-bit
  // integer; the next call passes a text and a double directly as arguments.
  std::vector<SqlValue> values{std::string("a"), std::int64_t{5}};
  ASSERT_EQ(*execute_with_params(t.db(), "INSERT INTO settings VALUES(?,?)", values), 1);
  ASSERT_EQ(*execute(t.db(), "INSERT INTO settings VALUES(?,?)", "b", 2.5), 1);
  ASSERT_EQ(*execute_with_text_param(t.db(), "INSERT INTO settings VALUES(?,'')", "c"), 1);
  // The count covers the rows a, b and c inserted above.
  EXPECT_EQ(*execute(t.db(), "UPDATE settings SET value=value||'!'"), 3);
  // c held an empty text, so appending gives "!". Had it been NULL, the concatenation would have
  // stayed NULL.
  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='c'"), "!");
  // An empty text is text, not NULL; a missing optional is NULL.
  EXPECT_EQ(*execute_with_owned_text(t.db(), "INSERT INTO cache_roots VALUES(?)", std::string()), 1);
  // In SQL a NULL path would not match path='', so the count of 1 shows that an empty text was
  // stored.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM cache_roots WHERE path=''"), 1);
  // The missing optional reaches the column as NULL, and the schema's NOT NULL constraint turns
  // that into an error.
  auto null_insert = execute_with_optional_text(t.db(), "INSERT INTO settings VALUES('d',?)", std::nullopt);
  ASSERT_FALSE(null_insert.has_value());
  EXPECT_NE(null_insert.error().message().find("NOT NULL"), std::string::npos);
  // Matching no row is a success with a count of 0, not an error.
  EXPECT_EQ(*execute(t.db(), "DELETE FROM settings WHERE key=?", "nothing"), 0);
}

TEST(Sql, JsonListReadsTextNumbersAndNullAndFailsWhole) {
  SchemaDb t;
  // Column v has no declared type, so SQLite keeps each value as inserted: text, integer, real or
  // NULL. The reader therefore meets all four.
  exec(t.db(), "CREATE TEMP TABLE j(seq INTEGER, v)");
  exec(t.db(), R"(INSERT INTO j VALUES(1,'{"a":1}'),(2,5),(3,2.5),(4,NULL),(5,'[1,"x"]'))");
  auto list = query_json_list(t.db(), "SELECT v FROM j ORDER BY seq");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0], nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ((*list)[1], nlohmann::json(5));
  // The JSON library compares 5 and 5.0 as equal, so the line above would not notice an integer
  // read as a floating-point number.
  EXPECT_TRUE((*list)[1].is_number_integer());
  EXPECT_EQ((*list)[2], nlohmann::json(2.5));
  EXPECT_TRUE((*list)[3].is_null());
  EXPECT_EQ((*list)[4], nlohmann::json::parse(R"([1,"x"])"));

  auto by_id = query_json_list_by_id(t.db(), "SELECT v FROM j WHERE seq=?", "2");
  ASSERT_TRUE(by_id.has_value());
  // The braces make a list with the single element 5, not a vector of five nulls.
  EXPECT_EQ(*by_id, std::vector<nlohmann::json>{5});

  // Rows 1 to 5 still parse, but one bad row fails the whole query, and no shortened list is
  // returned.
  exec(t.db(), "INSERT INTO j VALUES(6,'{broken')");
  EXPECT_FALSE(query_json_list(t.db(), "SELECT v FROM j ORDER BY seq").has_value());
}

TEST(Sql, OneRowQueriesTellNoRowApart) {
  SchemaDb t;
  exec(t.db(), "INSERT INTO settings VALUES('k','v')");
  // For the optional form a missing row is a success holding nothing; query_one below turns the
  // same situation into an error that is_no_row_error recognises.
  auto absent = query_optional_text(t.db(), "SELECT value FROM settings WHERE key=?", "x");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto one = query_one(t.db(), "SELECT value FROM settings WHERE key=?",
                       [](const Statement& s) { return s.column_text(0); }, "x");
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(is_no_row_error(one.error()));
  // A reader's own error ends the query with that error.
  auto bad = query_optional(t.db(), "SELECT value FROM settings", [](const Statement& s) { return s.column_json(0); });
  ASSERT_FALSE(bad.has_value());
  // Rows exist here, so the failure comes from reading the value as JSON and must not pass for a
  // missing row.
  EXPECT_FALSE(is_no_row_error(bad.error()));
}

TEST(Sql, TransactionRollsBackUnlessCommitted) {
  SchemaDb t;
  exec(t.db(), "DELETE FROM settings");
  {
    // The guard leaves this block without a commit, so its destructor has to undo the insert.
    auto tx = Transaction::begin(t.db());
    ASSERT_TRUE(tx.has_value());
    exec(t.db(), "INSERT INTO settings VALUES('dropped','1')");
  }
  // SQLite reports autocommit as nonzero only when no transaction is open, so this shows that the
  // rollback really ended it.
  EXPECT_NE(sqlite3_get_autocommit(t.db()), 0);
  {
    auto tx = Transaction::begin(t.db(), Transaction::Kind::Immediate);
    ASSERT_TRUE(tx.has_value());
    exec(t.db(), "INSERT INTO settings VALUES('kept','1')");
    ASSERT_TRUE(tx->commit().has_value());
    // After a commit the guard is inactive, so leaving the block must not roll anything back.
    EXPECT_FALSE(tx->active());
  }
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(*text(t.db(), "SELECT key FROM settings"), "kept");
  // A nested BEGIN is the database's error.
  auto outer = Transaction::begin(t.db());
  ASSERT_TRUE(outer.has_value());
  // SQLite does not nest BEGIN. The outer guard still holds its transaction here and ends it when
  // the test returns.
  EXPECT_FALSE(Transaction::begin(t.db()).has_value());
}

TEST(Sql, InstallRulePackageReactivatesOnlyTheSameEnvelope) {
  SchemaDb t;
  // The result is the number of rows changed: 1 for a new version, 1 for a reactivation, and 0
  // when the version is held by another envelope.
  EXPECT_EQ(*install_rule_package(t.db(), "1.0.0", R"({"e":1})", "t1"), 1);
  EXPECT_EQ(*deactivate_rule_packages(t.db()), 1);
  // Same envelope: active again, installation time kept.
  EXPECT_EQ(*install_rule_package(t.db(), "1.0.0", R"({"e":1})", "t2"), 1);
  // The two columns are joined: "1" for active and "t1" for the first installation time. A
  // reinstall that overwrote the time would give "1t2".
  EXPECT_EQ(*text(t.db(), "SELECT is_active||installed_at FROM rule_cache"), "1t1");
  // Another envelope under the same version: nothing changes, is_active included.
  EXPECT_EQ(*deactivate_rule_packages(t.db()), 1);
  EXPECT_EQ(*install_rule_package(t.db(), "1.0.0", R"({"e":2})", "t3"), 0);
  // Joined again: "0" for still inactive, the first envelope, then "t1". The refused install left
  // all three columns alone.
  EXPECT_EQ(*text(t.db(), "SELECT is_active||envelope_json||installed_at FROM rule_cache"), R"(0{"e":1}t1)");

  // A version without a rule_state row counts as not rejected. The row added next, with the value
  // 1, rejects 1.0.0 alone, and 2.0.0 stays unaffected.
  EXPECT_FALSE(*rule_version_rejected(t.db(), "1.0.0"));
  exec(t.db(), "INSERT INTO rule_state VALUES('1.0.0',1)");
  EXPECT_TRUE(*rule_version_rejected(t.db(), "1.0.0"));
  EXPECT_FALSE(*rule_version_rejected(t.db(), "2.0.0"));
}

TEST(Sql, CaptureReceiptKeepsDistinctWorkIdsInFirstOrder) {
  SchemaDb t;
  ASSERT_EQ(*insert_capture(t.db(), "cap1", R"({"items":[]})"), 1);
  // The work IDs come as a, b, a. The repeat is dropped although its object has an extra field,
  // and the first appearance sets the order, so the receipt reads ["a","b"].
  ASSERT_EQ(*insert_capture_receipt(t.db(), "cap1",
                                    R"([{"workId":"a"},{"workId":"b"},{"workId":"a","x":1}])"),
            1);
  auto ids = read_capture_receipt(t.db(), "cap1");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->dump(), R"(["a","b"])");
  // An empty receipt is still a stored receipt: it reads back as [], whereas an unknown capture
  // gives the no-row error below.
  ASSERT_EQ(*insert_capture_receipt(t.db(), "cap2", "[]"), 1);
  EXPECT_EQ(read_capture_receipt(t.db(), "cap2")->dump(), "[]");
  auto none = read_capture_receipt(t.db(), "nope");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(is_no_row_error(none.error()));
}

TEST(Sql, SmallNamedStatements) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  EXPECT_EQ(*set_asset_audio_path(t.db(), "/m/x.m4a", "a1"), 1);
  EXPECT_EQ(*mark_asset_completed(t.db(), "t9", "a1"), 1);
  // An unknown asset is reported by a count of 0 rather than by an error, so a caller that needs
  // the asset must look at the count.
  EXPECT_EQ(*mark_asset_completed(t.db(), "t9", "missing"), 0);
  // The three columns are joined without separators: the audio path, "completed" and "t9".
  EXPECT_EQ(*text(t.db(), "SELECT audio_local_path||status||updated_at FROM assets"), "/m/x.m4acompletedt9");

  EXPECT_EQ(*insert_glossary_term(t.db(), "g1", R"(["wrng"])", "right", "t1"), 1);
  // The helper takes no collection, and the term is stored with a NULL collection_id.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM glossary_terms WHERE collection_id IS NULL AND canonical_term='right'"),
            1);

  EXPECT_FALSE(*hot_folder_fingerprint_seen(t.db(), "fp"));
  exec(t.db(), "INSERT INTO hot_folder_imports VALUES('fp','t')");
  EXPECT_TRUE(*hot_folder_fingerprint_seen(t.db(), "fp"));

  exec(t.db(), "INSERT INTO settings VALUES('detached:a1','1')");
  EXPECT_EQ(*delete_setting(t.db(), "detached:a1"), 1);
  // The return value tells a deleted marker (1) from one that was not there (0); both calls
  // succeed.
  EXPECT_EQ(*delete_setting(t.db(), "detached:a1"), 0);
}

TEST(Sql, ReplacedMediaAndCoverFilesAreQueuedForCleanup) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  ASSERT_EQ(*upsert_media_file(t.db(), "douyin", "w1", 0, "/m/old.mp4"), 1);
  // Same file again: nothing to clean.
  ASSERT_TRUE(upsert_media_file(t.db(), "douyin", "w1", 0, "/m/old.mp4").has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pending_file_cleanup"), 0);
  // A new file at the same key: the old one is queued, the row replaced.
  ASSERT_TRUE(upsert_media_file(t.db(), "douyin", "w1", 0, "/m/new.mp4").has_value());
  // group_concat would join several paths with commas, so equality with one path also proves that
  // a single row is queued.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(path) FROM pending_file_cleanup"), "/m/old.mp4");
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(path) FROM media"), "/m/new.mp4");

  // Covers follow the same rule as media: the path being replaced is queued, and the asset keeps
  // one row with the new path.
  ASSERT_EQ(*upsert_cached_cover(t.db(), "a1", "/m/c1.jpg"), 1);
  ASSERT_TRUE(upsert_cached_cover(t.db(), "a1", "/m/c2.jpg").has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pending_file_cleanup WHERE path='/m/c1.jpg'"), 1);
  EXPECT_EQ(*text(t.db(), "SELECT path FROM cached_covers WHERE asset_id='a1'"), "/m/c2.jpg");
}

TEST(Sql, SupersededDomDuplicatesGoOnlyWhenNothingHangsOnThem) {
  SchemaDb t;
  const std::string dom = "L2_DOM_FALLBACK";
  insert_asset(t.db(), {.id = "keep", .collection = "c0"});
  // Each duplicate lives in its own collection (one asset per work and collection).
  struct Case {
    // The id also serves as the asset_id in the SQL of the extra field, so the two must match for
    // the attachment to reach its own asset.
    const char* id;
    const char* layer;
    const char* candidates;
    const char* extra;  // SQL that attaches something to the asset
    bool deleted;
  } cases[] = {
      {"bare", "L2_DOM_FALLBACK", "[]", "", true},
      {"detached", "L2_DOM_FALLBACK", "[]", "INSERT INTO settings VALUES('detached:detached','1')", true},
      {"l1", "L1_PASSIVE_INTERCEPT", "[]", "", false},
      {"candidates", "L2_DOM_FALLBACK", R"([{"index":0}])", "", false},
      {"version", "L2_DOM_FALLBACK", "[]",
       "INSERT INTO transcript_versions VALUES('v','version',1,NULL,'manual_edit','e','x','t')", false},
      {"ocr", "L2_DOM_FALLBACK", "[]", "INSERT INTO asset_ocr_blocks VALUES('o','ocr',0,NULL,'','x','t')", false},
      {"analysis", "L2_DOM_FALLBACK", "[]", "INSERT INTO asset_analyses VALUES('n','analysis','rewrite','x','t')",
       false},
      {"failedjob", "L2_DOM_FALLBACK", "[]",
       "INSERT INTO jobs VALUES('j','failedjob','asr_cloud','k','failed',10,0,NULL,NULL,'t','t')", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter starts at c1 because "keep" already holds c0 for the same work.
    insert_asset(t.db(), {.id = c.id, .collection = "c" + std::to_string(++n), .layer = c.layer,
                          .candidates = c.candidates});
    if (*c.extra) exec(t.db(), c.extra);
  }
  // Same capture layer but another work, so it must survive a call that names only w1.
  insert_asset(t.db(), {.id = "otherwork", .collection = "cx", .work_id = "w2", .layer = dom});

  auto deleted = delete_superseded_dom_assets(t.db(), "douyin", "w1", "keep");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // Only "bare" and "detached" go. A detached marker does not protect its asset, but another
  // layer, a non-empty candidate list, a transcript version, an OCR block, an analysis or a job,
  // even a failed one, does.
  EXPECT_EQ(*deleted, 2);
  for (const auto& c : cases) {
    EXPECT_EQ(count(t.db(), std::string("SELECT COUNT(*) FROM assets WHERE id='") + c.id + "'"), c.deleted ? 0 : 1)
        << c.id;
  }
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets WHERE id IN ('keep','otherwork')"), 2);
  // The marker goes with its asset, so no setting is left for an id that no longer exists.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings WHERE key='detached:detached'"), 0);
}

TEST(Sql, BusySupersededDuplicateEndsTheCallAndKeepsItsMarker) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "keep", .collection = "c0"});
  // The layer alone would make this duplicate a candidate for deletion; the status "extracting" is
  // what stops the call with an error instead of skipping the asset.
  insert_asset(t.db(), {.id = "busy", .collection = "c1", .layer = "L2_DOM_FALLBACK", .status = "extracting"});
  exec(t.db(), "INSERT INTO settings VALUES('detached:busy','1')");
  auto tx = Transaction::begin(t.db());
  ASSERT_TRUE(tx.has_value());
  auto r = delete_superseded_dom_assets(t.db(), "douyin", "w1", "keep");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), ASSET_BUSY_MESSAGE);
  // The rollback comes before the counts, so they show the state a caller gets by undoing its
  // transaction after the error, not what the call had left inside it.
  tx->rollback();
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings WHERE key='detached:busy'"), 1);
}

}  // namespace
}  // namespace vantrel::db
