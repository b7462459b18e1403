// The six bridge routes on a real database, driven through
// handle_bridge_request with requests built in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "bridge/routes.h"
#include "bridge_fixture.h"
#include "trust/rules.h"
#include "trust/signing.h"

namespace vantrel::bridge {
namespace {

namespace fs = std::filesystem;

// Sends requests through the whole handler and then checks both the reply and the rows or cache
// files left behind. The envelope built here is a valid capture; tests change one part of it at a
// time, so a refusal can be traced to that part. Media tests do the same with a valid set of
// headers and bytes that start like a real file. The two RouteParsers tests skip the handler and
// call the header parsers directly, which needs no database. Row counts at the end of a test
// confirm that refused requests stored nothing.
nlohmann::json good_envelope() {
  return nlohmann::json{{"protocolVersion", 1},
                        {"platform", "douyin"},
                        {"rawPayload", {{"aweme_list", nlohmann::json::array()}}},
                        {"scene", "creator"},
                        {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                        {"pageUrl", "https://www.douyin.com/user/self"},
                        {"ruleVersion", "2026.12.11.1"},
                        {"capturedAt", "2026-12-17T10:00:00.123+08:00"},
                        {"extra", {{"kept", true}}}};
}

// Bytes whose head the sniffer reads as the given type.
std::string media_bytes(std::string_view kind, std::size_t size = 10000) {
  // The lengths are spelled out because the mp4 head contains zero bytes, at which a plain C
  // string would end. Its literal is split after \x18 because the f of ftyp is a hex digit and
  // would otherwise be read as part of the escape. The pieces add up to 4 + 8 + 4 + 8 = 24 bytes.
  std::string head;
  if (kind == "jpg") head = std::string("\xFF\xD8\xFF\xE0", 4);
  if (kind == "png") head = std::string("\x89PNG\r\n\x1A\n", 8);
  if (kind == "mp4") head = std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isommp41", 24);
  // The larger of the two sizes is used so that a small request never cuts the head: asking for 10
  // bytes of mp4 still gives 24. An unknown kind gives nothing but filler.
  head.resize(std::max(size, head.size()), 'x');
  return head;
}

class Routes : public testing::BridgeFixture {
 protected:
  // Takes text rather than a JSON value, so that broken JSON and exact byte sizes can be sent too.
  Result<nlohmann::json> capture(const std::string& body) { return handle(post("/bridge/v1/capture", body)); }

  // The index is text because forms such as "+1", "00" and "-1" have to reach the parser as
  // written. MediaStreamRefusals relies on X-Platform being the first entry.
  std::vector<BridgeHeader> media_headers(std::string work_id = "7300000000000000001", std::string index = "0",
                                          std::string mime = "video/mp4") {
    return {{"X-Platform", "douyin"}, {"X-Work-Id", work_id}, {"X-Media-Index", index}, {"X-Content-Mime", mime}};
  }
  // With declare set to false the request carries no content length, and the end of the body is
  // known only from the reader returning 0.
  Result<nlohmann::json> stream(std::string body, std::vector<BridgeHeader> headers, bool declare = true) {
    return handle(post("/bridge/v1/media/stream", std::move(body), std::move(headers), declare));
  }
};

TEST_F(Routes, RulesServesThePackageInForce) {
  auto r = handle(request("GET", "/bridge/v1/rules"));
  ASSERT_TRUE(r);
  // No package has been accepted in this database, so the built-in rules are the ones in force.
  EXPECT_EQ(*r, trust::built_in_rules());
}

TEST_F(Routes, CaptureIsStoredAsTheSameValue) {
  std::string spaced = good_envelope().dump(2);
  auto r = capture(spaced);
  ASSERT_TRUE(r) << message(r);
  std::string id = (*r)["id"];
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The body was sent indented but is stored in compact form, so what is kept is the parsed value
  // written out again, not the bytes received.
  EXPECT_EQ(db_.text("SELECT envelope FROM captures WHERE id=?", id), good_envelope().dump());
}

TEST_F(Routes, CaptureWithHalfAnEmojiIsStoredWithAReplacementCharacter) {
  // JSON.stringify writes a title cut in the middle of an emoji as "\ud83d".
  std::string body = good_envelope().dump();
  const std::string empty_list = R"("aweme_list":[])";
  // Without a match, the replace below would throw instead of failing the test with a clear
  // message.
  ASSERT_NE(body.find(empty_list), std::string::npos);
  body.replace(body.find(empty_list), empty_list.size(),
               R"("aweme_list":[{"aweme_id":"7300000000000000001","desc":"咖啡\ud83d"},)"
               R"({"aweme_id":"7300000000000000002","desc":"完整\ud83d\ude00"}])");
  auto r = capture(body);
  ASSERT_TRUE(r) << message(r);
  auto text = db_.text("SELECT envelope FROM captures WHERE id=?", (*r)["id"].get<std::string>());
  ASSERT_TRUE(text);
  auto stored = base::parse_json(*text);
  ASSERT_TRUE(stored);
  const auto& list = (*stored)["rawPayload"]["aweme_list"];
  // The lone half becomes U+FFFD, which is EF BF BD in UTF-8, and the text before it is kept.
  EXPECT_EQ(list[0]["desc"], "咖啡\xEF\xBF\xBD");
  // A complete pair must survive: D83D and DE00 combine to U+1F600, which is F0 9F 98 80.
  EXPECT_EQ(list[1]["desc"], "完整\xF0\x9F\x98\x80");
}

TEST_F(Routes, CaptureBodyLimit) {
  nlohmann::json e = good_envelope();
  e["rawPayload"] = "";
  // Measured with an empty string in place, so its quotes are already counted. Each 'a' then adds
  // exactly one byte, as it needs no escaping.
  std::size_t base = e.dump().size();
  e["rawPayload"] = std::string(CAPTURE_BODY_LIMIT - base, 'a');
  std::string exact = e.dump();
  ASSERT_EQ(exact.size(), CAPTURE_BODY_LIMIT);
  EXPECT_TRUE(capture(exact));
  // A trailing space is still valid JSON, so the size is the only reason left to refuse this body.
  EXPECT_EQ(message(capture(exact + " ")), "Capture too large");
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(Routes, CaptureChecks) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::string expected;  // "(ok)", a reason, or "*" for the parsers' own errors
  };
  // Both helpers return an edit that captures by value, since the key and the value are parameters
  // that are gone by the time the edit runs.
  auto set = [](const char* key, nlohmann::json v) { return [=](nlohmann::json& e) { e[key] = v; }; };
  auto drop = [](const char* key) { return [=](nlohmann::json& e) { e.erase(key); }; };
  // Some neighbouring rows mark a fine line. A protocolVersion of 1.0 is refused although it
  // equals 1, so the number has to be an integer. A rawPayload of null passes while a missing one
  // does not, so the key must be present but may hold null. Port 443 passes because it is the
  // https default, and capitals pass because host names ignore case.
  std::vector<Case> cases = {
      {"protocolVersion 1.0", set("protocolVersion", 1.0), "Invalid capture"},
      {"protocolVersion text", set("protocolVersion", "1"), "Invalid capture"},
      {"no protocolVersion", drop("protocolVersion"), "Invalid capture"},
      {"platform wechat_channels", set("platform", "wechat_channels"), "Invalid capture"},
      {"no rawPayload", drop("rawPayload"), "Invalid capture"},
      {"rawPayload null", set("rawPayload", nullptr), "(ok)"},
      {"scene hot_folder", set("scene", "hot_folder"), "Invalid capture scene"},
      {"layer L3", set("captureLayer", "L3_LOCAL_IMPORT"), "Invalid capture scene"},
      {"no pageUrl", drop("pageUrl"), "Missing pageUrl"},
      {"pageUrl relative", set("pageUrl", "/user/self"), "*"},
      {"subdomain of a listed host", set("pageUrl", "https://m.www.douyin.com/x"), "Invalid capture origin"},
      {"http", set("pageUrl", "http://www.douyin.com/x"), "Invalid capture origin"},
      {"user name", set("pageUrl", "https://me@www.douyin.com/x"), "Invalid capture origin"},
      {"port 8443", set("pageUrl", "https://www.douyin.com:8443/x"), "Invalid capture origin"},
      {"written default port", set("pageUrl", "https://www.douyin.com:443/x"), "(ok)"},
      {"host in capitals", set("pageUrl", "https://WWW.DOUYIN.COM/x"), "(ok)"},
      {"other platform's host", set("pageUrl", "https://www.xiaohongshu.com/x"), "Invalid capture origin"},
      {"media host", set("pageUrl", "https://douyinvod.com/x"), "Invalid capture origin"},
      {"empty ruleVersion", set("ruleVersion", ""), "Missing capture version"},
      {"no ruleVersion", drop("ruleVersion"), "Missing ruleVersion"},
      {"capturedAt not a date", set("capturedAt", "today"), "*"},
      {"no capturedAt", drop("capturedAt"), "Missing capturedAt"},
  };
  for (const auto& c : cases) {
    // A fresh envelope for each case, so edits do not pile up.
    nlohmann::json e = good_envelope();
    c.edit(e);
    auto r = capture(e.dump());
    if (c.expected == "*") {
      EXPECT_FALSE(r) << c.name;
    } else {
      EXPECT_EQ(message(r), c.expected) << c.name;
    }
  }
  // Valid JSON, but an array instead of an object, so it gets a reason from the route. The
  // truncated text on the next line fails in parsing, and its wording is left open.
  EXPECT_EQ(message(capture("[1,2]")), "Invalid capture");
  EXPECT_FALSE(capture("{\"protocolVersion\":1,"));
  // Nesting: 510 levels inside the envelope pass, 600 are refused before the
  // tree is built.
  nlohmann::json deep = good_envelope();
  // This puts the one null into the text, which nested() then finds and replaces.
  deep["rawPayload"] = nullptr;
  std::string text = deep.dump();
  auto nested = [&](int levels) {
    std::string t = text;
    // For 3 levels this puts [[[]]] in place of null.
    t.replace(t.find("null"), 4, std::string(levels, '[') + std::string(levels, ']'));
    return t;
  };
  EXPECT_TRUE(capture(nested(510)));
  EXPECT_FALSE(capture(nested(600)));
  // The four are the null payload, the written default port, the host in capitals and the 510
  // nested levels.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM captures"), 4);
}

TEST_F(Routes, DisabledPlatformRefusesEveryCapture) {
  testing::TestSigner signer;
  // The package below is signed with the test key, so that key has to be in place before the
  // package is offered.
  trust::set_rules_key_for_testing(signer.key());
  nlohmann::json package = testing::test_package("2027.1", "2027-01-01T00:00:00Z");
  package["platforms"]["douyin"]["enabled"] = false;
  {
    // The inner block releases the database lock before the captures below are sent.
    auto guard = db::lock_database(state());
    ASSERT_TRUE(guard);
    auto r = trust::accept_capture_rules(guard->conn(), signer.envelope(package));
    ASSERT_TRUE(r) << r.error().message();
  }
  // A disabled platform is reported as a wrong origin, although the page address itself is a good
  // one.
  EXPECT_EQ(message(capture(good_envelope().dump())), "Invalid capture origin");
  nlohmann::json xhs = good_envelope();
  xhs["platform"] = "xiaohongshu";
  xhs["pageUrl"] = "https://www.xiaohongshu.com/explore";
  // Switching off one platform leaves the other one working under the same package.
  EXPECT_TRUE(capture(xhs.dump()));
  // The key is set outside the fixture's own objects, so it is cleared here rather than left for
  // tests that run later.
  trust::set_rules_key_for_testing(std::nullopt);
}

TEST_F(Routes, CaptureReceipt) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto receipt = [&](std::string header) {
    return handle(request("POST", "/bridge/v1/capture/receipt", {{"X-Capture-Id", std::move(header)}}));
  };
  auto unknown = receipt(id);
  ASSERT_TRUE(unknown);
  // An id without a receipt is an answer, not an error: the call succeeds and workIds is null.
  EXPECT_EQ(unknown->dump(), R"({"workIds":null})");

  db_.exec("INSERT INTO capture_receipts VALUES(?,'[\"a\",\"b\"]')", id);
  // Four spellings of one UUID. The row is stored under the lower-case form with hyphens, so the
  // route has to bring the header into that form before it looks the row up.
  for (std::string form : {id, std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
                           std::string("0f8fad5bd9cb469fa16570867728950e"),
                           std::string("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e")}) {
    auto r = receipt(form);
    ASSERT_TRUE(r) << form << ": " << message(r);
    EXPECT_EQ(r->dump(), R"({"workIds":["a","b"]})") << form;
  }
  EXPECT_FALSE(receipt("not-a-uuid"));
  // A missing header is an error, in contrast to an id that is merely unknown.
  EXPECT_EQ(message(handle(request("POST", "/bridge/v1/capture/receipt"))), "Missing bridge header");
}

TEST_F(Routes, CreatorBind) {
  nlohmann::json profile{{"platform", "douyin"},
                         {"pageUrl", "https://creator.douyin.com/creator-micro/home"},
                         {"nickname", "小王"}};
  auto r = handle(post("/bridge/v1/creator/bind", profile.dump()));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["bound"], true);
  std::string padded = profile.dump();
  // Spaces after the JSON do not change its value, so this body has exactly the allowed size and
  // still parses. One more space is refused for size alone.
  padded.append(PROFILE_BODY_LIMIT - padded.size(), ' ');
  EXPECT_TRUE(handle(post("/bridge/v1/creator/bind", padded)));
  EXPECT_EQ(message(handle(post("/bridge/v1/creator/bind", padded + " "))), "Profile too large");
  // The same profile was bound twice with success, and the second bind must not add another
  // account.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM creator_accounts"), 1);
}

TEST_F(Routes, DraftPendingHeaders) {
  // The draft is ready from the start, so a null reply below comes from the headers and not from a
  // lack of drafts.
  db_.exec(
      "INSERT INTO publish_drafts VALUES('d1',NULL,'douyin','video','t','b','[]',1,'ready','2026-01-01','2026-01-01')");
  auto pending = [&](std::vector<BridgeHeader> headers) {
    return handle(request("GET", "/bridge/v1/draft/pending", std::move(headers)));
  };
  EXPECT_EQ(message(pending({})), "Missing bridge header");
  // Header names are compared without regard to case, so these two count as the same header. The
  // platform value on the next line is case-sensitive.
  EXPECT_EQ(message(pending({{"X-Platform", "douyin"}, {"x-platform", "douyin"}})), "Duplicate bridge header");
  EXPECT_EQ(message(pending({{"X-Platform", "Douyin"}})), "不支持的创作者平台");
  EXPECT_EQ(pending({{"X-Platform", "douyin"}})->dump(), R"({"draft":null})");
  // The value "1" is what asks for a manual draft; "true" is treated as if the header were absent.
  EXPECT_EQ(pending({{"X-Platform", "douyin"}, {"X-Draft-Manual", "true"}})->dump(), R"({"draft":null})");
  // A repeated X-Draft-Manual is not an error, unlike a repeated X-Platform. It simply does not
  // count as a manual request.
  EXPECT_EQ(pending({{"X-Platform", "douyin"}, {"X-Draft-Manual", "1"}, {"X-Draft-Manual", "1"}})->dump(),
            R"({"draft":null})");
  auto manual = pending({{"X-Platform", "douyin"}, {"x-draft-manual", "1"}});
  ASSERT_TRUE(manual);
  EXPECT_EQ((*manual)["draft"]["id"], "d1");
}

TEST(RouteParsers, MediaIndex) {
  struct Case {
    std::string text;
    int expected;  // -1: refused
  };
  // A leading plus and leading zeros are accepted, while spaces and trailing letters are not.
  // 65535 is the highest index. The 20-digit number must be refused rather than wrap around to
  // something in range.
  for (const auto& c : std::vector<Case>{{"0", 0}, {"+7", 7}, {"007", 7}, {"65535", 65535}, {"65536", -1},
                                         {"-1", -1}, {"", -1}, {"+", -1}, {"7a", -1}, {" 7", -1},
                                         {"99999999999999999999", -1}}) {
    auto r = parse_media_index(c.text);
    if (c.expected < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.expected) << c.text;
    }
  }
}

TEST(RouteParsers, WorkTitle) {
  // The request needs no token or origin here, because the parser is called directly and does not
  // pass through admission.
  auto title = [](std::vector<BridgeHeader> headers) {
    BridgeRequest r;
    r.headers = std::move(headers);
    return work_title_from_header(r);
  };
  using T = std::optional<std::string>;
  // Percent escapes are decoded, but a plus stays a plus and is not turned into a space.
  EXPECT_EQ(title({{"X-Work-Title", "%E4%B8%AD%E6%96%87 a+b"}}), T("中文 a+b"));
  EXPECT_EQ(title({{"X-Work-Title", "  padded\t"}}), T("padded"));
  EXPECT_EQ(title({{"X-Work-Title", "%E3%80%80"}}), std::nullopt);  // only an ideographic space
  // A bad title yields no title rather than an error, so it cannot make a media stream fail.
  // Escaped control characters are caught, which means that the check runs on the decoded text.
  EXPECT_EQ(title({{"X-Work-Title", "a%01b"}}), std::nullopt);
  EXPECT_EQ(title({{"X-Work-Title", "a%C2%85b"}}), std::nullopt);   // U+0085
  EXPECT_EQ(title({{"X-Work-Title", "%FF"}}), std::nullopt);        // not UTF-8
  EXPECT_EQ(title({{"X-Work-Title", "a"}, {"X-Work-Title", "b"}}), std::nullopt);
  EXPECT_EQ(title({}), std::nullopt);
  EXPECT_EQ(title({{"X-Work-Title", std::string(300, 'x')}}), T(std::string(256, 'x')));
  std::string cjk;
  // Each of these characters takes 3 bytes, so the header has 900 bytes. The cut falls after 256
  // code points, or 768 bytes, and not after 256 bytes.
  for (int i = 0; i < 300; ++i) cjk += "字";
  EXPECT_EQ(base::count_code_points(*title({{"X-Work-Title", cjk}})), 256u);
  // Two limits apply. A header of up to 8192 bytes is read and its title cut to 256 code points;
  // one byte more and the title is dropped altogether.
  EXPECT_EQ(title({{"X-Work-Title", std::string(8192, 'y')}}), T(std::string(256, 'y')));
  EXPECT_EQ(title({{"X-Work-Title", std::string(8193, 'y')}}), std::nullopt);
}

TEST_F(Routes, MediaStreamRefusals) {
  struct Case {
    const char* name;
    std::vector<BridgeHeader> headers;
    std::string expected;
  };
  // These cases are all sent with a body that starts as a real mp4, so the headers alone decide
  // the outcome. The MIME has to match exactly, without capitals or parameters.
  std::vector<Case> cases = {
      {"no platform", {{"X-Work-Id", "1"}, {"X-Media-Index", "0"}, {"X-Content-Mime", "video/mp4"}},
       "Missing bridge header"},
      {"index -1", media_headers("1", "-1"), "Invalid media index"},
      {"index 65536", media_headers("1", "65536"), "Invalid media index"},
      {"empty work id", media_headers("", "0"), "Invalid media identity"},
      {"work id of 257 bytes", media_headers(std::string(257, '7')), "Invalid media identity"},
      {"work id with a slash", media_headers("a/../b"), "Invalid media identity"},
      {"work id with a question mark", media_headers("a?b"), "Invalid media identity"},
      {"work id with a number sign", media_headers("a#b"), "Invalid media identity"},
      {"work id with a control character", media_headers("a\x7f"), "Invalid media identity"},
      {"work id not UTF-8", media_headers("a\xff"), "Invalid media identity"},
      {"MIME in capitals", media_headers("1", "0", "video/MP4"), "Unsupported MIME"},
      {"MIME with parameters", media_headers("1", "0", "video/mp4; codecs=avc1"), "Unsupported MIME"},
  };
  std::vector<BridgeHeader> wechat = media_headers();
  // Entry 0 is X-Platform, as media_headers() puts it first.
  wechat[0].value = "wechat_channels";
  cases.push_back({"platform wechat_channels", wechat, "Invalid media identity"});
  for (auto& c : cases) EXPECT_EQ(message(stream(media_bytes("mp4"), c.headers)), c.expected) << c.name;

  // A declared length above the limit is refused before any body byte.
  auto r = request("POST", "/bridge/v1/media/stream", media_headers());
  // One byte more than 1 GiB (1073741824).
  r.content_length = 1073741825;
  bool read = false;
  // Replaces the body with a reader that records being called, so the test can tell a refusal by
  // header from one made after reading.
  r.body = [&](std::span<std::byte>) -> Result<std::size_t> {
    read = true;
    return std::size_t{0};
  };
  EXPECT_EQ(message(handle(std::move(r))), "Media too large");
  EXPECT_FALSE(read);

  EXPECT_EQ(message(stream("", media_headers())), "Invalid stream length");
  // Shorter than declared: the body ends early.
  auto short_body = post("/bridge/v1/media/stream", media_bytes("mp4", 5000), media_headers());
  // post() declared 5000, the true size. Raising it to 6000 leaves the reader 1000 bytes short.
  short_body.content_length = 6000;
  EXPECT_EQ(message(handle(std::move(short_body))), "Incomplete stream");
  // Not what X-Content-Mime says.
  EXPECT_EQ(message(stream(media_bytes("jpg"), media_headers("1", "0", "image/png"))), "Media type mismatch");
  // Bytes of no known type are refused in the same way as bytes of another type.
  EXPECT_EQ(message(stream(std::string(10000, 'z'), media_headers("1", "0", "video/mp4"))), "Media type mismatch");
  EXPECT_EQ(message(stream(media_bytes("png", 100), media_headers("1", "0", "image/jpeg"))), "Media type mismatch");

  // Some of these streams failed after their body had been read, and they must not leave a file or
  // a row behind either.
  EXPECT_EQ(db_.cache_entries(), 0u);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 0);
}

TEST_F(Routes, MediaStreamStoresOnceAndAdopts) {
  // The title is sent percent-encoded, and the inline lambda adds it to the usual headers.
  auto first = stream(media_bytes("mp4"),
                      [&] {
                        auto h = media_headers();
                        h.push_back({"X-Work-Title", "%E6%A0%87%E9%A2%98"});
                        return h;
                      }());
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(first->dump(), R"({"stored":true})");
  // A small picture without a declared length, at index 1 of another work.
  auto picture = stream(media_bytes("jpg", 300), media_headers("other", "+1", "image/jpeg"), false);
  ASSERT_TRUE(picture) << message(picture);

  // "00" parses to 0, so this is the same work and index as the first stream. It succeeds, but the
  // counts below stay at two files and two rows, the first video and the picture.
  auto second = stream(media_bytes("mp4", 20000), media_headers("7300000000000000001", "00"));
  ASSERT_TRUE(second) << message(second);
  EXPECT_EQ(db_.cache_entries(), 2u);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 2);
  // The "+1" was stored as the number 1, and the file ending follows the image type.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media WHERE work_id='other' AND idx=1 AND path LIKE '%.jpg'"), 1);
  // The first stream's title names the placeholder asset of its work.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media_placeholders"), 2);
  EXPECT_EQ(db_.text("SELECT title FROM assets WHERE work_id='7300000000000000001'"), "标题");
}

TEST_F(Routes, MediaStreamReplacesABrokenRowAndUndetaches) {
  ASSERT_TRUE(stream(media_bytes("mp4"), media_headers()));
  auto old_path = *db_.text("SELECT path FROM media");
  // The row now points to a file that no longer exists, so the next stream must not be answered
  // from it.
  fs::remove(old_path);
  std::string asset = *db_.text("SELECT id FROM assets WHERE work_id='7300000000000000001'");
  // Marks the work's asset as detached, which a new stream is expected to undo.
  db_.exec("INSERT INTO settings VALUES(?,'1')", "detached:" + asset);

  ASSERT_TRUE(stream(media_bytes("mp4"), media_headers()));
  auto new_path = *db_.text("SELECT path FROM media");
  // The new file gets a path of its own instead of reusing the old one.
  EXPECT_NE(new_path, old_path);
  EXPECT_TRUE(fs::exists(new_path));
  // The old path is queued for cleanup even though its file is already gone.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM pending_file_cleanup WHERE path=?", old_path), 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM settings WHERE key LIKE 'detached:%'"), 0);
}

TEST_F(Routes, MediaStreamNeedsACacheFolder) {
  db_.exec("DELETE FROM settings WHERE key='cache'");
  // The same body and headers are stored in the tests above, so the missing cache setting is all
  // that differs.
  EXPECT_EQ(message(stream(media_bytes("mp4"), media_headers())), "Cache unavailable");
}

}  // namespace
}  // namespace vantrel::bridge
