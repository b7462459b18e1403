// Downloads against a loopback HTTPS server with a test-made CA. The fetch
// seams resolve every media host to a public-looking address, which the
// vetting sees as it is, and carry the vetted connection to 127.0.0.1, so
// TLS, SNI and redirects are real while no traffic leaves the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "cdn/download.h"
#include "cdn/fetch.h"
#include "cdn/sniff.h"
#include "fakes/loopback_https.h"
#include "support/app_state_db.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace vantrel::cdn {
namespace {

using testing::AppStateDb;
using testing::LoopbackHttpsServer;
using testing::TestPki;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return testing::read_file(p); }

// Media made on first use, once per test process (CTest runs each test in
// a process of its own, and most need none of them).
class Media {
 public:
  const std::string& mp4() { return get("v.mp4", [this] { testing::make_video(dir_ / "v.mp4", 2, true); }); }
  const std::string& png() { return get("p.png", [this] { testing::make_png(dir_ / "p.png"); }); }
  const std::string& avif() {
    // The picture is made before get() is entered for the AVIF. get() holds mutex_ while it runs
    // the maker, and std::mutex is not recursive, so calling png() inside the lambda would
    // deadlock.
    png();
    return get("p.avif", [this] { testing::make_avif(dir_ / "p.png", dir_ / "p.avif"); });
  }
  const std::string& jpg() {
    // As in avif(), png() has to finish first: ffmpeg reads p.png from dir_, and the call cannot
    // move into the lambda, which runs under the lock.
    png();
    return get("p.jpg", [this] {
      testing::run_tool("/usr/bin/ffmpeg",
                        {"-nostdin", "-loglevel", "error", "-i", (dir_ / "p.png").string(), (dir_ / "p.jpg").string()});
    });
  }

 private:
  // Returns the bytes of one named file. The first call for a name runs `make`, which must write
  // dir_/name, then reads the file into the map; later calls return the stored bytes without
  // touching the disk.
  template <class Make>
  const std::string& get(const std::string& name, Make make) {
    // The lock covers the making as well as the lookup, so two server threads that ask for the
    // same file at once cannot both run the tool.
    std::lock_guard lock(mutex_);
    auto it = bytes_.find(name);
    if (it == bytes_.end()) {
      make();
      it = bytes_.emplace(name, slurp(dir_ / name)).first;
    }
    // The reference stays valid after the lock is released: std::map does not move its elements on
    // insertion, and no entry is erased or changed.
    return it->second;
  }
  testing::TempDir dir_;
  std::mutex mutex_;
  std::map<std::string, std::string> bytes_;
};

class DownloadTest : public ::testing::Test {
 protected:
  // Runs once per suite, before the first fixture is constructed. EnsureMediaTest inherits it, so
  // that suite makes a certificate set and a Media of its own.
  static void SetUpTestSuite() {
    pki_ = new TestPki({"media.test", "offlist.example"});
    media_ = new Media();
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete media_;
  }

  // A new fixture is built for each test, so every test has its own server, counters and output
  // folder. The server needs *pki_, which the suite set-up must already have made.
  DownloadTest() : server_(*pki_) {
    auto& r = server_.routes();
    // The media is asked for inside the handler, not here, so a test that never requests this path
    // does not pay for making the video.
    r.Get("/v.mp4", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(media_->mp4(), "video/mp4");
    });
    r.Get("/p.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(media_->png(), "image/png");
    });
    r.Get("/p.jpg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(media_->jpg(), "image/jpeg");
    });
    r.Get("/p.avif", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(media_->avif(), "image/avif");
    });
    r.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Counts down by one per hop, first with relative targets and last with an absolute one on
    // another host: /redirect/3 leads to /redirect/2, /redirect/1 and then w.media.test/v.mp4,
    // which is three redirects. /redirect/4 needs a fourth.
    r.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n > 1 ? "/redirect/" + std::to_string(n - 1) : "https://w.media.test/v.mp4");
    });
    r.Get("/to-offlist", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "https://cdn.offlist.example/v.mp4");
    });
    r.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "https://private.media.test/v.mp4");
    });
    r.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 301; });
    r.Get("/raw-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", "/caf\xC3\xA9.mp4");
    });
    r.Get("/partial", [](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-3/4");
      res.set_content("\xFF\xD8\xFF\xE0", "image/jpeg");
    });
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    // Chunked transfer declares no length, so the client can only count what arrives. The provider
    // is called again with the growing offset: blocks of 1000 go out at 0, 1000, 2000, 3000 and
    // 4000, and offset 5000 ends the body.
    r.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/mp4", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5000) {
          sink.done();
          return true;
        }
        const std::string block(1000, 'y');
        return sink.write(block.data(), block.size());
      });
    });
    // Honours a single "bytes=first-last" range the way media hosts do: 206
    // with exactly those bytes (the last clamped to the end), 416 past it.
    r.Get("/ranged", [](const httplib::Request& req, httplib::Response& res) {
      const std::string& whole = ranged_body();
      const std::string range = req.get_header_value("Range");
      if (range.empty()) {
        res.set_content(whole, "video/mp4");
        return;
      }
      std::size_t first = 0;
      std::size_t last = 0;
      char tail = 0;
      // The %c catches anything after the second number. "bytes=0-999" converts two fields and
      // passes, while "bytes=0-1,5-6" converts three and gets 400, as does a range whose first
      // position is above its last.
      if (std::sscanf(range.c_str(), "bytes=%zu-%zu%c", &first, &last, &tail) != 2 || first > last) {
        res.status = 400;
        return;
      }
      if (first >= whole.size()) {
        res.status = 416;
        return;
      }
      // Clamps the end to the last byte. For "bytes=0-7999" on 5000 bytes, last becomes 4999, the
      // header reads "bytes 0-4999/5000" and the body is 4999 - 0 + 1 = 5000 bytes long.
      last = std::min(last, whole.size() - 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(whole.size()));
      res.body = whole.substr(first, last - first + 1);
      res.set_header("Content-Type", "video/mp4");
    });
    // All routes are registered before the server starts, and the configuration below is filled in
    // afterwards because it takes the server's port.
    server_.start();

    // Replaces the real media domains for these tests. v.media.test and the other subdomains match
    // this entry, and cdn.offlist.example does not.
    config_.built_in_domains = {"media.test"};
    config_.ca_file = pki_->ca();
    // Only the place of connection changes. URL checks and address vetting still work on the
    // requested host and on what the resolver returns for it.
    config_.connect_override_for_testing = ConnectOverride{*IpAddress::parse("127.0.0.1"), server_.port()};
    // Stands in for DNS, so that a host name alone selects the case. mixed.media.test lists its
    // public address first and a private one second, which shows that one good address is not
    // enough for the host to be accepted.
    config_.resolver = [](const std::string& host) -> Result<std::vector<IpAddress>> {
      if (host == "private.media.test") return std::vector<IpAddress>{*IpAddress::parse("10.0.0.5")};
      if (host == "v6.media.test") return std::vector<IpAddress>{*IpAddress::parse("::1")};
      if (host == "mixed.media.test") {
        return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34"), *IpAddress::parse("192.168.1.1")};
      }
      return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
    };
    // Counts connections separately from server_.requests(), so a test can tell a host that was
    // never connected from one that was connected but sent no request.
    config_.on_connect_for_testing = [this](const IpAddress&) { ++connects_; };
  }

  std::string url(const std::string& path, const std::string& host = "v.media.test") {
    return "https://" + host + path;
  }
  // Every call writes to the same "body" file, so a test that reads the file sees what the latest
  // successful download left there.
  Result<void> body(const std::string& u, std::uint64_t limit = MEDIA_FILE_LIMIT, bool range = false) {
    return download_media_body(u, out_.path() / "body", limit, range, {}, config_);
  }
  // Success becomes "ok" and failure its message, so a table can hold both outcomes as plain
  // strings. The template below does the same for results that carry a value.
  std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }
  template <class T>
  std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
  }

  // 5000 bytes that differ from position to position.
  static const std::string& ranged_body() {
    // Built once and shared by the handler and the tests. The i / 26 term shifts the pattern by
    // one letter every 26 bytes: position 0 is 'a', position 1 is 'h' and position 26 is 'b', not
    // 'a' again. The pattern repeats only after 676 bytes, so a body cut or shifted by a few bytes
    // does not compare equal.
    static const std::string body = [] {
      std::string b(5000, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
      return b;
    }();
    return body;
  }

  static TestPki* pki_;
  static Media* media_;
  LoopbackHttpsServer server_;
  FetchConfig config_;
  std::atomic<int> connects_{0};
  testing::TempDir out_;
};

TestPki* DownloadTest::pki_ = nullptr;
Media* DownloadTest::media_ = nullptr;

TEST_F(DownloadTest, BodyStatusAndRedirectRules) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {url("/v.mp4"), "ok"},
      {url("/redirect/3"), "ok"},  // three redirects are followed
      {url("/redirect/4"), TOO_MANY_REDIRECTS},
      {url("/to-offlist"), UNAUTHORISED_MEDIA_HOST},
      {url("/to-private"), NON_PUBLIC_ADDRESS},
      {url("/no-location"), MISSING_REDIRECT_TARGET},
      {url("/raw-location"), INVALID_HEADER_VALUE},
      {url("/gone"), INVALID_MEDIA_RESPONSE},
      {url("/partial"), INVALID_MEDIA_RESPONSE},  // 206 to a request without Range
      {url("/v.mp4", "mixed.media.test"), NON_PUBLIC_ADDRESS},
      {"https://cdn.offlist.example/v.mp4", UNAUTHORISED_MEDIA_HOST},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(body(c.url)), c.want) << c.url;
  // The two accepted cases come first and both end at the video, so this also shows that the nine
  // refusals after them left the finished file with its content.
  EXPECT_EQ(slurp(out_.path() / "body"), media_->mp4());
}

TEST_F(DownloadTest, ARefusedAddressIsNeverConnected) {
  for (const char* host : {"private.media.test", "v6.media.test"}) {
    EXPECT_EQ(error_of(body(url("/v.mp4", host))), NON_PUBLIC_ADDRESS) << host;
  }
  EXPECT_EQ(connects_.load(), 0);
  EXPECT_EQ(server_.requests(), 0);
  // A redirect to such a host: only the first hop connected.
  EXPECT_EQ(error_of(body(url("/to-private"))), NON_PUBLIC_ADDRESS);
  // The counters were still zero, so the one connection and one request belong to v.media.test,
  // which answered with the 307. The second host was refused after the redirect was read and
  // before it was connected.
  EXPECT_EQ(connects_.load(), 1);
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(DownloadTest, SizeLimits) {
  // A declared length over the limit is refused before any byte is written;
  // an undeclared (chunked) body is cut off once it passes the limit.
  EXPECT_EQ(error_of(body(url("/big"), 4999)), INVALID_MEDIA_RESPONSE);
  // The limit is inclusive: 5000 bytes pass a limit of 5000, and 4999 refuses them.
  EXPECT_EQ(error_of(body(url("/big"), 5000)), "ok");
  // Four blocks bring the count to 4000 and the fifth to 5000, one over the limit. The error
  // differs from the one for a declared length, because here the body has already started to
  // arrive.
  EXPECT_EQ(error_of(body(url("/big-chunked"), 4999)), MEDIA_TOO_LARGE);
  EXPECT_EQ(error_of(body(url("/big-chunked"), 5000)), "ok");
  // A ranged request asks for exactly the first `limit` bytes and takes the
  // 206 answer; without a range the same resource is too long.
  EXPECT_EQ(error_of(body(url("/partial"), 4, true)), "ok");
  // A limit of 1000 becomes the range 0-999. The comparison with ranged_body() below checks that
  // these are the first 1000 bytes and not just the right number of them.
  EXPECT_EQ(error_of(body(url("/ranged"), 1000, true)), "ok");
  EXPECT_EQ(slurp(out_.path() / "body"), ranged_body().substr(0, 1000));
  EXPECT_EQ(error_of(body(url("/ranged"), 1000, false)), INVALID_MEDIA_RESPONSE);
  // A range reaching past the end gets the whole resource.
  EXPECT_EQ(error_of(body(url("/ranged"), 8000, true)), "ok");
  EXPECT_EQ(slurp(out_.path() / "body"), ranged_body());
}

// DNS rebinding: the host resolves to a public address when it is vetted and
// to a private one (here "localhost", resolved by the HTTP client itself)
// when the connection is made. The socket check refuses the connection, so
// the test server, listening there, never sees it.
TEST_F(DownloadTest, AConnectionToAnAddressOtherThanTheVettedOneIsRefused) {
  config_.connect_override_for_testing.reset();
  // Sends what is meant for v.media.test on port 443 to localhost at the server's port, so the
  // address actually reached differs from the vetted one.
  config_.connect_to_for_testing = {"v.media.test:443:localhost:" + std::to_string(server_.port())};
  EXPECT_EQ(error_of(body(url("/v.mp4"))), NON_PUBLIC_ADDRESS);
  EXPECT_EQ(connects_.load(), 0);
  EXPECT_EQ(server_.requests(), 0);
  // The refusal comes before the output file is created, so there is no empty file to clean up.
  EXPECT_FALSE(fs::exists(out_.path() / "body"));
}

TEST_F(DownloadTest, LocalFaultsHaveTheirOwnTexts) {
  // Works on a copy, so the missing CA file affects this download alone and the second half starts
  // again from the fixture's own configuration.
  FetchConfig no_ca = config_;
  no_ca.ca_file = out_.path() / "missing-ca.pem";
  auto r = download_media_body(url("/v.mp4"), out_.path() / "body", 1 << 20, false, {}, no_ca);
  EXPECT_EQ(error_of(r), NO_CA_BUNDLE);

  // A server certificate from another CA is a link failure, not a local one.
  FetchConfig system_ca = config_;
  system_ca.ca_file.reset();
  r = download_media_body(url("/v.mp4"), out_.path() / "body", 1 << 20, false, {}, system_ca);
  ASSERT_FALSE(r.has_value());
  // The exact text is left open. What matters is that a failed certificate check is not reported
  // as a missing CA bundle.
  EXPECT_NE(r.error().message(), NO_CA_BUNDLE);
}

// Adds a fresh application database and cache folder to the server fixture, so the whole path from
// a stored asset to a recorded file can be checked.
class EnsureMediaTest : public DownloadTest {
 protected:
  Result<nlohmann::json> ensure(const std::string& id, bool cover) {
    return ensure_media_cached_with(db_.state(), id, cover, config_);
  }
  AppStateDb db_;
};

TEST_F(EnsureMediaTest, OriginalIsRecordedAndTheAssetReattached) {
  // Only the second link can deliver the video, since /gone answers 404. It is stored as http,
  // which the URL check refuses and this server does not speak, so success also shows that the
  // link was raised to https before the fetch.
  const std::string candidates = nlohmann::json::array(
      {{{"url", url("/gone")}, {"bitrate", 100}}, {{"url", "http://v.media.test/redirect/2"}, {"bitrate", 200}}}).dump();
  db_.add_asset("a1", "douyin", "w1", "video", candidates);
  // Marks the asset as detached. A successful call must remove this row, and the document it
  // returns must say that the original is no longer detached.
  db_.exec("INSERT INTO settings VALUES('detached:a1','1')");

  auto doc = ensure("a1", false);
  ASSERT_TRUE(doc.has_value()) << doc.error().chain();
  auto path = db_.text("SELECT path FROM media WHERE platform='douyin' AND work_id='w1' AND idx=0");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).parent_path(), db_.cache());
  EXPECT_EQ(fs::path(*path).extension(), ".mp4");
  EXPECT_EQ(slurp(*path), media_->mp4());
  EXPECT_EQ((*doc)["mediaLocalPath"], *path);
  EXPECT_EQ((*doc)["originalDetached"], false);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM settings WHERE key='detached:a1'"), 0);
  EXPECT_EQ(db_.cache_entries(), 1u);  // no ".part" file left behind

  // All cached: nothing downloaded, still re-attached.
  const int before = server_.requests();
  // The first call deleted the marker, so it is put back to show that a call answered from the
  // cache clears it too.
  db_.exec("INSERT INTO settings VALUES('detached:a1','1')");
  ASSERT_TRUE(ensure("a1", false).has_value());
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM settings WHERE key='detached:a1'"), 0);
}

TEST_F(EnsureMediaTest, ARefusedDownloadLeavesNoFile) {
  for (const char* path : {"/big", "/big-chunked", "/p.jpg"}) {
    // Over the limit (declared or counted), or the wrong kind for an original.
    auto r = download_to_cache(db_.state(), url(path), false, 4999, false, {}, config_);
    EXPECT_FALSE(r.has_value()) << path;
    EXPECT_EQ(db_.cache_entries(), 0u) << path;
  }
  // The same picture is accepted once the third argument is true, so the kind that is allowed
  // depends on that flag and not on the file alone.
  auto ok = download_to_cache(db_.state(), url("/p.jpg"), true, 1 << 20, false, {}, config_);
  ASSERT_TRUE(ok.has_value()) << ok.error().chain();
  // The file exists only as long as the returned guard owns it. Moving the guard into the inner
  // scope below ends that ownership without a database record.
  EXPECT_EQ(db_.cache_entries(), 1u);
  { db::TempFileGuard dropped = std::move(*ok); }  // not recorded: the guard deletes it
  EXPECT_EQ(db_.cache_entries(), 0u);
}

TEST_F(EnsureMediaTest, ImageNoteIndexesAreKeptAndAvifBecomesJpeg) {
  // Index 1 is left out on purpose: the rows must keep 0 and 2 and not be renumbered to 0 and 1.
  const std::string candidates = nlohmann::json::array({{{"url", url("/p.png")}, {"index", 0}},
                                                        {{"url", url("/p.avif")}, {"index", 2}}})
                                     .dump();
  db_.add_asset("n1", "xiaohongshu", "w2", "image_note", candidates);
  auto doc = ensure("n1", false);
  ASSERT_TRUE(doc.has_value()) << doc.error().chain();
  auto p0 = db_.text("SELECT path FROM media WHERE work_id='w2' AND idx=0");
  auto p2 = db_.text("SELECT path FROM media WHERE work_id='w2' AND idx=2");
  ASSERT_TRUE(p0 && p2);
  EXPECT_EQ(fs::path(*p0).extension(), ".png");
  EXPECT_EQ(fs::path(*p2).extension(), ".jpg");
  // Looks at the bytes as well as the extension, since renaming the AVIF to .jpg would pass the
  // check above.
  auto kind = sniff_media_file(*p2);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, "jpg");
  EXPECT_EQ((*doc)["localImages"], nlohmann::json::array({*p0, *p2}));
  // Two files for two pictures, so the AVIF that was converted is not left in the cache beside its
  // JPEG.
  EXPECT_EQ(db_.cache_entries(), 2u);
}

TEST_F(EnsureMediaTest, AFailingIndexRecordsNothing) {
  // Index 0 downloads, index 1 has only a video link (wrong kind for a
  // picture): nothing is recorded and the downloaded picture is deleted.
  const std::string candidates = nlohmann::json::array({{{"url", url("/p.jpg")}, {"index", 0}},
                                                        {{"url", url("/v.mp4")}, {"index", 1}}})
                                     .dump();
  db_.add_asset("n2", "xiaohongshu", "w3", "image_note", candidates);
  auto r = ensure("n2", false);
  EXPECT_EQ(error_of(r), LINK_UNAVAILABLE);
  // Index 0 had downloaded without error, so an empty table shows that rows are not written one
  // picture at a time.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 0);
  EXPECT_EQ(db_.cache_entries(), 0u);
}

TEST_F(EnsureMediaTest, CoverFromAVideoLinkAndThenFromTheCache) {
  // The last argument is a link that answers 404, so the cover can only come from the video.
  db_.add_asset("v1", "douyin", "w4", "video",
                nlohmann::json::array({{{"url", url("/v.mp4")}}}).dump(), url("/gone"));
  auto cover = ensure("v1", true);
  ASSERT_TRUE(cover.has_value()) << cover.error().chain();
  ASSERT_TRUE(cover->is_string());
  const fs::path path = cover->get<std::string>();
  EXPECT_EQ(path.extension(), ".jpg");
  EXPECT_EQ(*sniff_media_file(path), "jpg");
  EXPECT_EQ(db_.text("SELECT path FROM cached_covers WHERE asset_id='v1'"), path.string());

  const int before = server_.requests();
  auto again = ensure("v1", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, path.string());
  EXPECT_EQ(server_.requests(), before);  // no network at all
}

TEST_F(EnsureMediaTest, LocalFaultsEndTheCall) {
  db_.add_asset("v2", "douyin", "w5", "video", nlohmann::json::array({{{"url", url("/v.mp4")}}}).dump());
  db_.exec("UPDATE settings SET value=? WHERE key='cache'", (db_.root() / "no-such-folder").string());
  EXPECT_EQ(error_of(ensure("v2", false)), CACHE_NOT_WRITABLE);
  // The cache folder is checked before the network is used, so an unusable folder costs no
  // request.
  EXPECT_EQ(server_.requests(), 0);

  // Puts the real folder back. Otherwise the next call would stop at the cache check and never
  // reach the conversion.
  db_.exec("UPDATE settings SET value=? WHERE key='cache'", db_.cache().string());
  db_.add_asset("n3", "xiaohongshu", "w6", "image_note", nlohmann::json::array({{{"url", url("/p.avif")}}}).dump());
  // An AVIF has to be converted to JPEG, so a path with no program behind it fails after the
  // download. The fetched file must then be removed, as the last line checks.
  db_.state().ffmpeg_path = db_.root() / "no-ffmpeg";
  EXPECT_EQ(error_of(ensure("n3", false)), FFMPEG_UNAVAILABLE);
  EXPECT_EQ(db_.cache_entries(), 0u);
}

TEST_F(EnsureMediaTest, BadIndexAndMissingLinks) {
  // The link itself would work. The index is refused because 1.0 is a floating-point number in
  // JSON, even though its value is whole.
  db_.add_asset("x1", "douyin", "w7", "image_note",
                R"([{"url":"https://v.media.test/p.jpg","index":1.0}])");
  EXPECT_EQ(error_of(ensure("x1", false)), "媒体序号无效");
  db_.add_asset("x2", "douyin", "w8", "video", "[]");
  EXPECT_EQ(error_of(ensure("x2", false)), LINK_UNAVAILABLE);
  EXPECT_EQ(error_of(ensure("x2", true)), LINK_UNAVAILABLE);
  EXPECT_EQ(error_of(ensure("nope", false)), db::NO_ROW_ERROR);
  // Each case above is decided from the database alone, so none of them reaches the server.
  EXPECT_EQ(server_.requests(), 0);
}

}  // namespace
}  // namespace vantrel::cdn
