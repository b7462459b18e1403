// The general operations against a real database, a scripted AppHost and a
// recording launcher: list and setting edits, the file-name rule as one
// table, saving copies and exports (dialogs, cancel replies, same-file
// detection, whole-file replacement), revealing, folders, and the links to
// platform pages.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "db/asset_store.h"
#include "db/settings.h"
#include "main/dispatch_fixture.h"
#include "library/ops.h"
#include "main/dispatch.h"

namespace vantrel::library {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// The extension is what counts here: saveOriginal names such as clip.webm are expected to take it
// from this file, whatever type the caller asks for.
constexpr const char* MEDIA_NAME = "0f8fad5b-d9cb-469f-a165-70867728950e.webm";

// Tests drive operations by name through call() and error_of(), queue dialog answers on host_,
// then check the database, the disk and what launcher_ recorded.
class GeneralOpsTest : public testing::DispatchTest {
 protected:
  // A Douyin video asset whose original is a managed file in the cache.
  fs::path add_asset_with_original(const std::string& id = "a1", const std::string& work = "7001") {
    json doc = {{"id", id},
                {"collectionId", "c1"},
                {"collectionName", "C"},
                {"platform", "douyin"},
                {"workId", work},
                {"isPublicWork", true},
                {"contentType", "video"},
                {"sourceScene", "search"},
                {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                {"url", "https://www.douyin.com/video/" + work},
                {"title", "T"}};
    {
      // The guard lives only to the end of this block, so the database lock is free again before
      // exec() and before the test's own calls.
      auto guard = db::lock_database(state());
      // EXPECT_ and not ASSERT_, because gtest's ASSERT_ macros return without a value and this
      // helper returns a path. After a failure here the helper runs on.
      EXPECT_TRUE(guard);
      auto saved = db::save_asset(guard->conn(), doc);
      EXPECT_TRUE(saved) << saved.error().chain();
    }
    // The file name is fixed, so two assets added in one test would share a single original.
    fs::path media = cache() / MEDIA_NAME;
    write_file(media, "original bytes");
    exec("UPDATE assets SET media_local_path=? WHERE id=?", media.string(), id);
    return media;
  }
};

// ---------------------------------------------------------------------------
// List and setting edits

TEST_F(GeneralOpsTest, GlossaryRefusesBlankTextsAndReplacesByFirstVariant) {
  EXPECT_EQ(error_of("glossary", {{"wrong", "  "}, {"right", "x"}}), "Empty glossary entry");
  // U+3000, the full-width space, counts as blank just like ASCII spaces. An absent field gets its
  // own error, not the one for blank text.
  EXPECT_EQ(error_of("glossary", {{"wrong", "x"}, {"right", "\u3000"}}), "Empty glossary entry");
  EXPECT_EQ(error_of("glossary", {{"wrong", "x"}}), "Missing right");
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 0);

  // Variants are compared exactly, spaces included. " x " and "x" make two rows, and the third
  // call finds " x " again and changes "first" to " second ", so the count stays 2 and the row for
  // "x" keeps "other".
  ASSERT_TRUE(call("glossary", {{"wrong", " x "}, {"right", "first"}}));
  ASSERT_TRUE(call("glossary", {{"wrong", "x"}, {"right", "other"}}));
  ASSERT_TRUE(call("glossary", {{"wrong", " x "}, {"right", " second "}}));
  EXPECT_EQ(count("SELECT count(*) FROM glossary_terms"), 2);
  EXPECT_EQ(text("SELECT canonical_term FROM glossary_terms WHERE wrong_variants_json->>0=' x '"), " second ");
  EXPECT_EQ(text("SELECT wrong_variants_json FROM glossary_terms WHERE canonical_term='other'"), R"(["x"])");
}

TEST_F(GeneralOpsTest, AutoDeleteNeedsABoolean) {
  // The string "true" is not taken for a boolean, and arguments that are not even an object fail
  // with the same error instead of a different fault.
  EXPECT_EQ(error_of("autoDelete", {{"enabled", "true"}}), "enabled");
  EXPECT_EQ(error_of("autoDelete", json::array()), "enabled");
  ASSERT_TRUE(call("autoDelete", {{"enabled", true}}));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='autoDelete'"), "true");
  ASSERT_TRUE(call("autoDelete", {{"enabled", false}}));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='autoDelete'"), "false");
}

TEST_F(GeneralOpsTest, SaveAnalysisStoresKnownKindsOfKnownAssets) {
  add_asset_with_original();
  ASSERT_TRUE(call("saveAnalysis", {{"assetId", "a1"}, {"kind", "rewrite"}, {"content", "c"}}));
  EXPECT_EQ(count("SELECT count(*) FROM asset_analyses WHERE asset_id='a1' AND kind='rewrite'"), 1);
  // Only the fact of an error is checked for an unknown kind or asset, since the wording is not
  // part of what this test fixes.
  EXPECT_FALSE(error_of("saveAnalysis", {{"assetId", "a1"}, {"kind", "poem"}, {"content", "c"}}).empty());
  EXPECT_FALSE(error_of("saveAnalysis", {{"assetId", "nope"}, {"kind", "rewrite"}, {"content", "c"}}).empty());
  EXPECT_EQ(error_of("saveAnalysis", {{"assetId", "a1"}, {"kind", "rewrite"}}), "Missing content");
  // Still the one row from the first call: none of the three refused calls added a row or removed
  // the stored one.
  EXPECT_EQ(count("SELECT count(*) FROM asset_analyses"), 1);
}

TEST_F(GeneralOpsTest, DeletesOfPersonasAndAccountsIgnoreUnknownIds) {
  exec("INSERT INTO brand_personas(id,name,profile_json,updated_at) VALUES('p1','n','{}','t')");
  // Deleting an id that does not exist succeeds, so repeating a delete is harmless. Only a missing
  // id argument is an error.
  ASSERT_TRUE(call("deletePersona", {{"id", "unknown"}}));
  ASSERT_TRUE(call("deletePersona", {{"id", "p1"}}));
  EXPECT_EQ(count("SELECT count(*) FROM brand_personas"), 0);
  ASSERT_TRUE(call("unbindCreatorAccount", {{"id", "unknown"}}));
  EXPECT_EQ(error_of("unbindCreatorAccount", json::object()), "Missing id");
}

// ---------------------------------------------------------------------------
// The file-name rule

TEST(ExportFileName, Table) {
  // Nothing creates these files. The rule is tested on path text alone, and the source matters for
  // its extension and as the mark of a saveOriginal case.
  const std::optional<fs::path> webm = fs::path("/cache/" + std::string(MEDIA_NAME));
  const std::optional<fs::path> no_ext = fs::path("/cache/original");
  const std::optional<fs::path> none;
  // This text doubles as the marker for refused cases: the loop compares expected with it to
  // choose the branch.
  const std::string bad = "Invalid export filename";
  struct Case {
    std::optional<std::string> filename;
    std::optional<fs::path> source;
    std::string expected;  // a name, or the error
  };
  // Without a source an absent or empty name becomes export.zip. With one, the last extension is
  // swapped for the source's: "a.b.c" becomes "a.b.webm", and a source without an extension gives
  // ".bin". The name checks still apply, so "con.mp4" is refused, yet ".." falls back to
  // "original.webm". Literals such as "a\x7f" "b" are split because a hex escape would otherwise
  // swallow the following b as another digit.
  const Case cases[] = {
      // saveExport
      {std::nullopt, none, "export.zip"},
      {"", none, "export.zip"},
      {"report.docx", none, "report.docx"},
      {"字幕 第1集.srt", none, "字幕 第1集.srt"},
      {"COM10.zip", none, "COM10.zip"},
      {"CONSOLE.txt", none, "CONSOLE.txt"},
      {"a..b", none, "a..b"},
      {"con.txt", none, bad},
      {"CON", none, bad},
      {"nul.tar.gz", none, bad},
      {"LPT1", none, bad},
      {"com9.zip", none, bad},
      // The devices Windows also knows: superscript ports, the console's two,
      // white space before the dot, any letter case.
      {"COM\u00b9.zip", none, bad},
      {"lpt\u00b3", none, bad},
      {"CONIN$", none, bad},
      {"conout$.csv", none, bad},
      {"Con .txt", none, bad},
      {"nul\u3000.srt", none, bad},
      {"COM\u2074.zip", none, "COM\u2074.zip"},
      {"_COM\u00b9.zip", none, "_COM\u00b9.zip"},
      {"CONIN.txt", none, "CONIN.txt"},
      {"a.b.", none, bad},
      {"name ", none, bad},
      {".env", none, bad},
      {".", none, bad},
      {"..", none, bad},
      {"a:b", none, bad},
      {"a/b", none, bad},
      {"a\\b", none, bad},
      {"a*b", none, bad},
      {"a?b", none, bad},
      {"a\"b", none, bad},
      {"a<b", none, bad},
      {"a>b", none, bad},
      {"a|b", none, bad},
      {"a\tb", none, bad},
      {"a\x7f" "b", none, bad},
      {"a\xc2\x85" "b", none, bad},  // U+0085
      // saveOriginal: the copy keeps the original's type
      {"clip.mp4", webm, "clip.webm"},
      {"clip", webm, "clip.webm"},
      {"a.b.c", webm, "a.b.webm"},
      {std::nullopt, webm, MEDIA_NAME},
      {"clip.mp4", no_ext, "clip.bin"},
      {"..", webm, "original.webm"},
      {"con.mp4", webm, bad},
      {".hidden", webm, bad},
      {"x:y.mp4", webm, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename.value_or("<absent>") + (c.source ? " for " + c.source->string() : ""));
    // The view points into c.filename, which outlives the call. An absent name stays absent and
    // does not turn into an empty one.
    std::optional<std::string_view> filename;
    if (c.filename) filename = *c.filename;
    auto name = export_file_name(filename, c.source);
    if (c.expected == bad) {
      // The streamed value is evaluated only when the assertion fails, which is exactly when name
      // holds a value, so the dereference is valid.
      ASSERT_FALSE(name.has_value()) << *name;
      EXPECT_EQ(name.error().message(), bad);
    } else {
      ASSERT_TRUE(name.has_value()) << name.error().message();
      EXPECT_EQ(*name, c.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// saveExport and saveOriginal

TEST_F(GeneralOpsTest, SaveExportWritesTheDecodedBytesOverTheChosenFile) {
  fs::path dest = root() / "out" / "export.zip";
  // The old content is longer than the eight new bytes, so writing over it without dropping the
  // rest would leave a visible tail.
  write_file(dest, "old content that is longer");
  host_.answer_save_file(dest);
  auto reply = call("saveExport", {{"base64", base::base64_encode(std::string_view("PK\x03\x04 new", 8))}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, dest.string());
  // The call gave no filename, so the dialog must have been offered the default name.
  EXPECT_EQ(host_.proposed_names(), std::vector<std::string>{"export.zip"});
  EXPECT_EQ(read_file(dest), std::string("PK\x03\x04 new", 8));
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(GeneralOpsTest, SaveExportChecksTheNameBeforeAndTheBodyAfterTheDialog) {
  // The body is valid here, so the refusal can only come from the name, and it must come before
  // any dialog is shown.
  EXPECT_EQ(error_of("saveExport", {{"filename", "con.txt"}, {"base64", "AA=="}}), "Invalid export filename");
  EXPECT_EQ(host_.dialogs_shown(), 0);

  fs::path dest = root() / "keep.txt";
  write_file(dest, "user's file");
  host_.answer_save_file(dest);
  EXPECT_EQ(error_of("saveExport", {{"filename", "keep.txt"}}), "Missing base64");
  // The answer is queued again for the second call. "AA=" has three characters where padded base64
  // needs a multiple of four, so decoding fails after the user has already chosen a file.
  host_.answer_save_file(dest);
  EXPECT_FALSE(error_of("saveExport", {{"filename", "keep.txt"}, {"base64", "AA="}}).empty());
  // Both calls reached the dialog although their bodies were unusable, and the next check shows
  // that the chosen file was not touched by either.
  EXPECT_EQ(host_.dialogs_shown(), 2);
  EXPECT_EQ(read_file(dest), "user's file");
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);  // data/ and keep.txt
}

TEST_F(GeneralOpsTest, FailedWriteLeavesTheUsersFileWhole) {
  fs::path dest = root() / "a.zip";
  // The sizes are picked around the 16-byte limit: the user's 64 bytes are written before it
  // applies, and the 100-byte export must then run into it.
  const std::string users(64, 'u');
  write_file(dest, users);
  // Writes past 16 bytes fail (EFBIG) in this process, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the oversized write returns an
  // error that the code under test can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  host_.answer_save_file(dest);
  // The reply is kept and checked only after the limit and the handler are restored. An assertion
  // returning early here would leave the 16-byte limit in force for every later test in the
  // process.
  auto reply = call("saveExport", {{"filename", "a.zip"}, {"base64", base::base64_encode(std::string(100, 'n'))}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(reply.has_value());
  // Writing into the file directly would have left at most 16 bytes of 'n'. All 64 of the user's
  // bytes must still be there.
  EXPECT_EQ(read_file(dest), users);
  // The partial new file is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);  // data/ and a.zip
}

TEST_F(GeneralOpsTest, SaveOriginalCopiesUnderTheOriginalsType) {
  fs::path media = add_asset_with_original();
  fs::path dest = root() / "clip.webm";
  host_.answer_save_file(dest);
  // The caller asks for .mp4 but the original is .webm, so the dialog must propose clip.webm: the
  // bytes are copied, not converted.
  auto reply = call("saveOriginal", {{"assetId", "a1"}, {"filename", "clip.mp4"}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, dest.string());
  EXPECT_EQ(host_.proposed_names(), std::vector<std::string>{"clip.webm"});
  EXPECT_EQ(read_file(dest), "original bytes");
  EXPECT_EQ(read_file(media), "original bytes");
}

TEST_F(GeneralOpsTest, SaveOriginalRefusesEveryPathToTheOriginalItself) {
  fs::path media = add_asset_with_original();
  fs::create_directory(root() / "other");
  // A hard link is the same file under another path, with no link to resolve. Comparing path text,
  // even after resolving symbolic links, would miss it.
  fs::create_hard_link(media, root() / "other" / "hard.webm");
  fs::create_symlink(media, root() / "other" / "soft.webm");
  // Four routes to one file: its own path, a hard link, a symbolic link, and the same path spelled
  // with an extra "." component.
  for (const fs::path& dest : {media, root() / "other" / "hard.webm", root() / "other" / "soft.webm",
                               cache() / "." / MEDIA_NAME}) {
    host_.answer_save_file(dest);
    EXPECT_EQ(error_of("saveOriginal", {{"assetId", "a1"}}), "Choose another destination") << dest;
    // Checked after each round, because opening such a destination for writing would empty the
    // original before a single byte was copied.
    EXPECT_EQ(read_file(media), "original bytes");
  }
}

TEST_F(GeneralOpsTest, SaveOriginalOfAnUnknownAssetShowsNoDialog) {
  // The asset is looked up before the dialog, so the user is not asked for a destination when
  // there is nothing to save.
  EXPECT_FALSE(error_of("saveOriginal", {{"assetId", "nope"}}).empty());
  EXPECT_EQ(error_of("saveOriginal", json::object()), "Missing assetId");
  EXPECT_EQ(host_.dialogs_shown(), 0);
}

TEST_F(GeneralOpsTest, CancelledDialogsReplyNullOrTheCurrentCache) {
  add_asset_with_original();
  // The scripted host answers every dialog with "cancelled".
  EXPECT_EQ(call("saveExport", {{"base64", "AA=="}}), json(nullptr));
  EXPECT_EQ(call("saveOriginal", {{"assetId", "a1"}}), json(nullptr));
  EXPECT_EQ(call("import"), json(nullptr));
  // Unlike the others, a cancelled cachePick replies with the folder still in use, not with null.
  EXPECT_EQ(call("cachePick"), json(cache().string()));
  // These two are looked up in the table because their handler may be null, in which case they are
  // skipped instead of failing the test.
  for (const main::OpEntry& op : main::op_table()) {
    if ((op.name == "hotFolderPick" || op.name == "saveJianyingDraft") && op.handler != nullptr) {
      EXPECT_EQ(call(op.name), json(nullptr)) << op.name;
    }
  }
  // Only the asset added at the start exists, so the cancelled import stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 1);
}

// ---------------------------------------------------------------------------
// Revealing, folders and deletion

TEST_F(GeneralOpsTest, RevealOriginalShowsTheCheckedFile) {
  fs::path media = add_asset_with_original();
  auto reply = call("revealOriginal", {{"assetId", "a1"}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, media.string());
  EXPECT_EQ(launcher_.revealed(), std::vector<fs::path>{media});

  // A stored path outside the cache is never revealed.
  write_file(root() / "elsewhere.webm", "x");
  // The file outside the cache really exists, so the refusal must come from where it lies and not
  // from a missing file.
  exec("UPDATE assets SET media_local_path=? WHERE id='a1'", (root() / "elsewhere.webm").string());
  EXPECT_FALSE(error_of("revealOriginal", {{"assetId", "a1"}}).empty());
  EXPECT_EQ(launcher_.revealed().size(), 1u);
}

TEST_F(GeneralOpsTest, CachePickMovesTheCacheIntoTheChosenFolder) {
  fs::path chosen = root() / "新缓存";
  fs::create_directory(chosen);
  host_.answer_pick_folder(chosen);
  auto reply = call("cachePick");
  ASSERT_TRUE(reply) << reply.error().message();
  // fs::canonical throws for a path that does not exist, so this line also proves that the
  // Vantrel-Media folder was created inside the chosen one.
  fs::path expected = fs::canonical(chosen / "Vantrel-Media");
  EXPECT_EQ(*reply, expected.string());
  // Two roots are on record after one move: the earlier one is kept beside the new one.
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 2);

  // Overlapping the hot folder is refused and changes nothing.
  exec("INSERT OR REPLACE INTO settings VALUES('hotFolder',?)", root().string());
  // The hot folder was just set to root(), so any folder below it overlaps. The setting checked at
  // the end must still name the first choice.
  host_.answer_pick_folder(root() / "inside");
  EXPECT_EQ(error_of("cachePick"), "媒体缓存目录不能与视频号热目录重叠");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='cache'"), expected.string());
}

TEST_F(GeneralOpsTest, OpenCacheOpensTheCurrentFolder) {
  ASSERT_TRUE(call("openCache"));
  EXPECT_EQ(launcher_.folders(), std::vector<fs::path>{cache()});
  exec("DELETE FROM settings WHERE key='cache'");
  EXPECT_EQ(error_of("openCache"), "Cache unavailable");
}

TEST_F(GeneralOpsTest, OpenHotFolderOpensOnlyARealFolder) {
  EXPECT_EQ(error_of("openHotFolder"), "尚未设置热目录");
  fs::create_directory(root() / "hot");
  // The link leads to a usable folder and is still refused: the stored path itself must be a
  // directory.
  fs::create_directory_symlink(root() / "hot", root() / "hot-link");
  write_file(root() / "hot-file", "x");
  struct Case {
    fs::path stored;
    std::string error;
  };
  // An empty error marks the case that must succeed. For the missing folder the expected text is
  // the system's own ENOENT message, not the app's wording.
  const Case cases[] = {
      {root() / "hot-link", "热目录不可用，请重新选择"},
      {root() / "hot-file", "热目录不可用，请重新选择"},
      {root() / "gone", std::error_code(ENOENT, std::generic_category()).message()},
      {root() / "hot", ""},
  };
  for (const Case& c : cases) {
    exec("INSERT OR REPLACE INTO settings VALUES('hotFolder',?)", c.stored.string());
    if (c.error.empty()) {
      EXPECT_TRUE(call("openHotFolder")) << c.stored;
    } else {
      EXPECT_EQ(error_of("openHotFolder"), c.error) << c.stored;
    }
  }
  // One entry after four rounds shows that the three refused paths never reached the launcher.
  EXPECT_EQ(launcher_.folders(), std::vector<fs::path>{root() / "hot"});
}

TEST_F(GeneralOpsTest, DeleteAssetDeletesTheAssetAndItsFile) {
  fs::path media = add_asset_with_original();
  EXPECT_EQ(error_of("deleteAsset", json::object()), "Missing assetId");
  // An unknown id succeeds without effect, while a missing argument is an error.
  ASSERT_TRUE(call("deleteAsset", {{"assetId", "unknown"}}));
  ASSERT_TRUE(call("deleteAsset", {{"assetId", "a1"}}));
  EXPECT_EQ(count("SELECT count(*) FROM assets"), 0);
  EXPECT_FALSE(fs::exists(media));
}

// ---------------------------------------------------------------------------
// Links to platform pages

TEST_F(GeneralOpsTest, OpenCreatorProfileTable) {
  struct Case {
    std::string platform;
    std::string author_id;
    std::string expected;  // the launched link, or the error
  };
  const std::string bad_id = "无效博主主页标识";
  // The rows pin the id's length at both ends: 3 and 128 characters pass, 2 and 129 do not. Dash
  // and underscore are allowed, while slash, dot, question mark and non-ASCII letters are refused.
  // Platform names are case-sensitive, so "Douyin" is unsupported.
  const Case cases[] = {
      {"douyin", "MS4wLjABAAAA_x-y", "https://www.douyin.com/user/MS4wLjABAAAA_x-y"},
      {"xiaohongshu", "5f1e2d3c", "https://www.xiaohongshu.com/user/profile/5f1e2d3c"},
      {"douyin", "abc", "https://www.douyin.com/user/abc"},
      {"douyin", std::string(128, 'a'), "https://www.douyin.com/user/" + std::string(128, 'a')},
      {"douyin", "ab", bad_id},
      {"douyin", std::string(129, 'a'), bad_id},
      {"douyin", "a/b/c", bad_id},
      {"douyin", "abc?x=1", bad_id},
      {"douyin", "ab.c", bad_id},
      {"douyin", "用户名", bad_id},
      {"wechat_channels", "ab", bad_id},  // the id is checked first
      {"wechat_channels", "abc", "当前平台暂不支持直开主页"},
      {"Douyin", "abc", "当前平台暂不支持直开主页"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.author_id);
    // A new recorder in each round starts empty, so its links and count belong to this case alone.
    // The test relies on launches reaching this one and not the fixture's launcher_.
    testing::RecordingLauncher launcher;
    auto reply = call("openCreatorProfile", {{"platform", c.platform}, {"authorId", c.author_id}});
    if (c.expected.starts_with("https://")) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(launcher.uris(), std::vector<std::string>{c.expected});
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.expected);
      EXPECT_EQ(launcher.launches(), 0u);
    }
  }
}

TEST_F(GeneralOpsTest, OpenOriginalPageOpensThePublicWorkPage) {
  add_asset_with_original("a1", "7001");
  ASSERT_TRUE(call("openOriginalPage", {{"assetId", "a1"}}));
  EXPECT_EQ(launcher_.uris(), std::vector<std::string>{"https://www.douyin.com/video/7001"});
  EXPECT_FALSE(error_of("openOriginalPage", {{"assetId", "nope"}}).empty());

  // From here the launcher refuses, and its message must reach the caller unchanged.
  launcher_.fail_with("no browser");
  EXPECT_EQ(error_of("openOriginalPage", {{"assetId", "a1"}}), "no browser");
  // The lock was released on the failure path too.
  ASSERT_TRUE(call("autoDelete", {{"enabled", true}}));
}

}  // namespace
}  // namespace vantrel::library
