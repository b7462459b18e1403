/*
 * Drives LocalAssetServer over real loopback sockets with hand-written HTTP, then tests its range
 * and percent-coding helpers as plain functions. A file is served only after admit() has been
 * given its path; url_for() gives the URL, and the tests cut the origin off to get the request
 * target. Raw requests let a test send what an ordinary client would not, such as two Host headers
 * or a header that is too long. raw_request() reads until the server closes, so a request must
 * either ask for close or be one that makes the server end the connection. The connection tests
 * start their own servers, one of them with small limits.
 */
#include "framework/local_asset_server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace vantrel::framework {
namespace {

using testing::raw_request;
using testing::response_body;
using testing::response_status;

// Gives each test a running server and one file of 2000 bytes that is not admitted yet; a test
// calls admit() itself. The server is declared after the folder, so its pointer is released before
// the folder goes.
class LocalAssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LocalAssetServer::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test uses a null server.
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server = *started;
    // The folder is made canonical because the server refuses a path that passes through a link,
    // and a system's temp folder may be one. The space and the non-ASCII letters make the URL
    // depend on percent-encoding.
    file = std::filesystem::canonical(temp.path()) / "媒体 1.mp4";
    testing::write_file(file, content);
  }

  // url_for() gives a full URL; without the origin it is the path that goes on the request line.
  std::string target(const std::filesystem::path& path) const {
    return server->url_for(path).substr(server->origin().size());
  }
  // `extra` must be whole header lines, each ending in CRLF. The Host value has to include the
  // port, or the server refuses the request.
  std::string get(const std::string& path_target, const std::string& extra = "") const {
    return raw_request(server->port(), "GET " + path_target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server->port()) + "\r\n" + extra +
                                           "Connection: close\r\n\r\n");
  }

  testing::TempDir temp;
  std::shared_ptr<LocalAssetServer> server;
  std::filesystem::path file;
  // The letter changes at offset 1000, so a range across that point shows an offset that is wrong
  // by even one byte.
  std::string content = std::string(1000, 'a') + std::string(1000, 'b');
};

TEST_F(LocalAssetServerTest, ServesOnlyAdmittedFiles) {
  // The file exists and its URL is right, yet without admit() the answer is 404.
  EXPECT_EQ(response_status(get(target(file))), 404);
  server->admit(file);
  const std::string response = get(target(file));
  EXPECT_EQ(response_status(response), 200);
  EXPECT_EQ(response_body(response), content);
  EXPECT_NE(response.find("Content-Type: video/mp4"), std::string::npos);
  EXPECT_NE(response.find("Accept-Ranges: bytes"), std::string::npos);
  // A sibling that was never admitted, and the right path under a wrong prefix.
  testing::write_file(temp / "other.mp4", "x");
  EXPECT_EQ(response_status(get(target(temp.path() / "other.mp4"))), 404);
  // substr(34) cuts the server's own prefix with its slashes off the target and keeps the file
  // part, so a prefix of another length needs a new number here.
  EXPECT_EQ(response_status(get("/00000000000000000000000000000000/" + target(file).substr(34))), 404);
}

TEST_F(LocalAssetServerTest, ChecksTheHostHeaderExactly) {
  server->admit(file);
  const std::string port = std::to_string(server->port());
  // In turn: another name for the same address, the port left out, a trailing dot, a foreign host,
  // no Host at all, and a right one followed by a second. The exact error status is left open;
  // what counts is that no file content comes back.
  for (const std::string& headers :
       std::vector<std::string>{"Host: localhost:" + port + "\r\n", "Host: 127.0.0.1\r\n", "Host: 127.0.0.1:" + port + ".\r\n",
        "Host: evil.example\r\n", std::string(),
        "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n"}) {
    const std::string response =
        raw_request(server->port(), "GET " + target(file) + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    EXPECT_NE(response_status(response), 200) << headers;
    EXPECT_EQ(response_body(response).find(content), std::string::npos);
  }
}

// Only the program's own page may read the bytes from script: its origin is
// named back; any other origin, or two Origin headers, get no such header.
TEST_F(LocalAssetServerTest, LetsOnlyThePagesOwnOriginReadTheBytes) {
  server->admit(file);
  const std::string allow = "Access-Control-Allow-Origin";
  // Until allow_page_origins() is called, even the page's own origin gets no header.
  EXPECT_EQ(get(target(file), "Origin: app://localhost\r\n").find(allow), std::string::npos);
  server->allow_page_origins({"app://localhost"});
  const std::string own = get(target(file), "Origin: app://localhost\r\n");
  EXPECT_EQ(response_status(own), 200);
  EXPECT_NE(own.find(allow + ": app://localhost\r\n"), std::string::npos);
  // The answer depends on the Origin header, and Vary tells a cache not to reuse it for another
  // origin.
  EXPECT_NE(own.find("Vary: Origin"), std::string::npos);
  for (const std::string& headers : std::vector<std::string>{
           "", "Origin: http://evil.example\r\n", "Origin: null\r\n", "Origin: app://localhost.evil\r\n",
           "Origin: app://localhost\r\nOrigin: http://evil.example\r\n"}) {
    const std::string response = get(target(file), headers);
    // The bytes are still sent with 200; it is the browser that keeps them from script when the
    // header is absent. An origin that merely begins with the allowed one does not match.
    EXPECT_EQ(response_status(response), 200) << headers;
    EXPECT_EQ(response.find(allow), std::string::npos) << headers;
  }
  // Naming the origin never admits a file.
  testing::write_file(temp / "other.mp4", "x");
  EXPECT_EQ(response_status(get(target(temp.path() / "other.mp4"), "Origin: app://localhost\r\n")), 404);
}

TEST_F(LocalAssetServerTest, AnswersByteRanges) {
  server->admit(file);
  // With 2000 bytes, 995-1004 gives five a's and five b's, -5 starts at 2000 - 5 = 1995, and an
  // end of 5000 is cut to 1999. A start at 2000 is past the last byte and gives 416 with the size
  // alone. Several ranges or an unknown unit are ignored, and the whole file comes back with 200.
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-9", 206, std::string(10, 'a'), "bytes 0-9/2000"},
      {"bytes=995-1004", 206, "aaaaabbbbb", "bytes 995-1004/2000"},
      {"bytes=1990-", 206, std::string(10, 'b'), "bytes 1990-1999/2000"},
      {"bytes=-5", 206, std::string(5, 'b'), "bytes 1995-1999/2000"},
      {"bytes=1995-5000", 206, std::string(5, 'b'), "bytes 1995-1999/2000"},
      {"bytes=2000-", 416, "", "bytes */2000"},
      {"bytes=0-1,5-6", 200, content, ""},
      {"items=0-1", 200, content, ""},
      // The unit is matched without regard to case.
      {"Bytes=0-9", 206, std::string(10, 'a'), "bytes 0-9/2000"},
      {"BYTES=-5", 206, std::string(5, 'b'), "bytes 1995-1999/2000"},
  };
  for (const Case& c : cases) {
    const std::string response = get(target(file), "Range: " + c.range + "\r\n");
    EXPECT_EQ(response_status(response), c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(response_body(response), c.body) << c.range;
    }
    // An empty string means that the header is not looked at, not that it must be absent.
    if (!c.content_range.empty()) {
      EXPECT_NE(response.find("Content-Range: " + c.content_range), std::string::npos) << c.range;
    }
  }
}

TEST_F(LocalAssetServerTest, FollowsNoLinkAndServesOnlyRegularFiles) {
  // Admitted while it was a regular file, then swapped for a link.
  server->admit(file);
  // Admission goes by path, so the kind of file has to be checked when it is served; a check made
  // in admit() would miss this swap.
  std::filesystem::remove(file);
  testing::write_file(temp / "secret.txt", "secret");
  std::filesystem::create_symlink(temp / "secret.txt", file);
  EXPECT_EQ(response_status(get(target(file))), 404);

  // A link in a parent folder.
  std::filesystem::create_directory(temp / "real");
  testing::write_file(temp / "real" / "clip.mp4", "clip");
  std::filesystem::create_directory_symlink(temp / "real", temp / "linked");
  // The temp folder is canonical here, which leaves "linked" as the one link in the path and so
  // the reason for the 404.
  const auto through_link = std::filesystem::canonical(temp.path()) / "linked" / "clip.mp4";
  server->admit(through_link);
  EXPECT_EQ(response_status(get(target(through_link))), 404);

  // A folder.
  const auto folder = std::filesystem::canonical(temp.path()) / "real";
  server->admit(folder);
  EXPECT_EQ(response_status(get(target(folder))), 404);
}

TEST_F(LocalAssetServerTest, AnswersHeadAndRefusesOtherMethods) {
  server->admit(file);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::string head =
      raw_request(server->port(), "HEAD " + target(file) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(response_status(head), 200);
  // HEAD reports the length a GET would have, with no body after the headers.
  EXPECT_NE(head.find("Content-Length: 2000"), std::string::npos);
  EXPECT_EQ(response_body(head), "");
  // The length of zero matters: a request that carries a body gets 413 before its method is looked
  // at, which would hide the 405.
  const std::string post = raw_request(
      server->port(), "POST " + target(file) + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response_status(post), 405);
}

TEST_F(LocalAssetServerTest, KeepsAConnectionAliveAcrossRequests) {
  server->admit(file);
  // Names no Connection header, so under HTTP/1.1 the connection stays open for the next request.
  const std::string request = "GET " + target(file) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nRange: bytes=0-0\r\n\r\n";
  const std::string last = "GET " + target(file) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                           "\r\nRange: bytes=1999-1999\r\nConnection: close\r\n\r\n";
  // All three requests go out in one string, so the server must keep the bytes it has read past
  // the first. The last one asks for close, which ends the read.
  const std::string response = raw_request(server->port(), request + request + last);
  std::size_t replies = 0;
  for (auto at = response.find("HTTP/1.1 206"); at != std::string::npos; at = response.find("HTTP/1.1 206", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3u);
  // Byte 1999 is a 'b' while the two earlier replies carry byte 0, an 'a', so the last request was
  // answered last.
  EXPECT_TRUE(response.ends_with("b"));
}

TEST_F(LocalAssetServerTest, AnswersBodiesAndOversizedHeadersWithAStatus) {
  server->admit(file);
  // Has no blank line yet: each case adds its own headers and ends them. For the PUT case,
  // substr(3) takes "GET" off the front.
  const std::string start = "GET " + target(file) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a body with its length", start + "Content-Length: 5\r\n\r\nhello", 413},
      {"a chunked body", start + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"a body on a refused method", "PUT" + start.substr(3) + "Content-Length: 3\r\n\r\nabc", 413},
      {"a header over the limit", start + "X-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 431},
      // An empty body is no body.
      {"length zero", start + "Content-Length: 0\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    // raw_request reads until the server closes: each of these ends the connection.
    const std::string response = raw_request(server->port(), c.request);
    EXPECT_EQ(response_status(response), c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(response.find(content), std::string::npos) << c.name;
      // The server has to end the connection after refusing a body, because unread body bytes
      // would otherwise be taken for the next request.
      EXPECT_NE(response.find("Connection: close"), std::string::npos) << c.name;
    }
  }
}

// A connected socket that sends nothing; tells whether the server closed it.
class SilentPeer {
 public:
  explicit SilentPeer(std::uint16_t port) : fd_(testing::connect_loopback(port)) {}
  ~SilentPeer() { ::close(fd_); }
  // Not copyable, since two objects with one descriptor would close it twice.
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  // Closed by the server within `wait`.
  bool closed_within(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    // Zero means that the wait ran out and a negative value that poll failed; both count as not
    // closed.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    // Zero is an orderly close and a negative result a reset. A byte received counts as still
    // open, so the server must drop a silent peer without sending it anything.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

TEST(LocalAssetServerConnections, SilentConnectionsAreCappedAndClosed) {
  using namespace std::chrono_literals;
  testing::TempDir temp;
  const auto file = std::filesystem::canonical(temp.path()) / "clip.mp4";
  testing::write_file(file, std::string(4096, 'v'));
  LocalAssetLimits limits;
  // Far below the 300 peers opened later, so at least 300 - 16 = 284 of them must be closed to
  // hold the cap.
  limits.max_connections = 16;
  limits.header_timeout = 1500ms;
  auto server = LocalAssetServer::start(limits).value();
  server->admit(file);
  const std::string request = "GET " + server->url_for(file).substr(server->origin().size()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nConnection: close\r\n\r\n";

  std::vector<std::unique_ptr<SilentPeer>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<SilentPeer>(server->port()));
  // A media request is answered at once, and the server holds no more than
  // its cap: the older silent connections were let go.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(response_status(raw_request(server->port(), request)), 200);
  // Less than the 1500 ms header time, so the request cannot have been served merely because
  // silent peers timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  std::size_t closed = 0;
  // A wait of zero asks for the state right now, before the header time can account for the
  // closings.
  for (const auto& peer : silent) closed += peer->closed_within(0ms) ? 1 : 0;
  EXPECT_GE(closed, silent.size() - limits.max_connections);
  // The rest go once their time for a header has passed.
  for (const auto& peer : silent) EXPECT_TRUE(peer->closed_within(4000ms));
  silent.clear();

  // One silent connection is kept for the header time, not much longer.
  SilentPeer one(server->port());
  const auto opened = std::chrono::steady_clock::now();
  // 1000 ms is short of the header time of 1500 ms, so a lone connection, well under the cap, must
  // still be open.
  EXPECT_FALSE(one.closed_within(1000ms));
  EXPECT_TRUE(one.closed_within(4000ms));
  // The two waits could add up to 5000 ms, so the total is bounded separately.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 4000ms);
  EXPECT_EQ(response_status(raw_request(server->port(), request)), 200);
}

TEST(LocalAssetServerConnections, BacksOffWhenOutOfDescriptors) {
  using namespace std::chrono_literals;
  testing::TempDir temp;
  const auto file = std::filesystem::canonical(temp.path()) / "clip.mp4";
  testing::write_file(file, "clip");
  auto server = LocalAssetServer::start().value();
  server->admit(file);
  const std::string request = "GET " + server->url_for(file).substr(server->origin().size()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nConnection: close\r\n\r\n";
  // Retrying accept at once would burn the whole second.
  std::vector<int> clients;
  // Measures processor time, not elapsed time, so a server that sleeps between tries passes. The
  // call fills `clients` with the sockets still waiting for a reply, and this test closes them.
  EXPECT_LT(testing::cpu_while_out_of_descriptors(server->port(), request, clients), 250ms);
  // Once descriptors are free again, the waiting requests are served.
  for (int fd : clients) {
    EXPECT_EQ(response_status(testing::first_reply_bytes(fd)), 200);
    ::close(fd);
  }
}

TEST(ByteRanges, ParseTheSingleRangeForms) {
  // `first` and `last` are both inclusive and are compared for kRange alone. With size 10, a
  // suffix of 20 is cut to the whole file, 0 to 9. A start at or past the end, a suffix of 0 and
  // an empty file are unsatisfiable. A reversed range, a space or a number too large for 64 bits
  // makes the header ignored instead.
  struct Case {
    const char* header;
    std::uint64_t size;
    ByteRange::Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-0", 10, ByteRange::Kind::kRange, 0, 0},
      {"bytes=9-", 10, ByteRange::Kind::kRange, 9, 9},
      {"bytes=-20", 10, ByteRange::Kind::kRange, 0, 9},
      {"bytes=10-", 10, ByteRange::Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 10, ByteRange::Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, ByteRange::Kind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 10, ByteRange::Kind::kIgnore, 0, 0},
      {"bytes=a-b", 10, ByteRange::Kind::kIgnore, 0, 0},
      {"bytes=99999999999999999999-", 10, ByteRange::Kind::kIgnore, 0, 0},
      {"bytes=1-2,4-5", 10, ByteRange::Kind::kIgnore, 0, 0},
      {"bytes= 1-2", 10, ByteRange::Kind::kIgnore, 0, 0},
      {"Bytes=2-3", 10, ByteRange::Kind::kRange, 2, 3},
      {"bYtEs=10-", 10, ByteRange::Kind::kUnsatisfiable, 0, 0},
      {"bytesx=1-2", 10, ByteRange::Kind::kIgnore, 0, 0},
  };
  for (const Case& c : cases) {
    const ByteRange range = parse_range_header(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == ByteRange::Kind::kRange) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

TEST(PercentCoding, RoundTripsAnyPathAndRefusesBadEscapes) {
  // The path already holds the text %2F, so its percent sign must be encoded too; otherwise
  // decoding would turn it into a slash and name another file.
  const std::string path = "/tmp/a b/视频%2F#?.mp4";
  const std::string encoded = percent_encode_component(path);
  // With no slash left, the whole path fits into one segment of a URL.
  EXPECT_EQ(encoded.find('/'), std::string::npos);
  EXPECT_EQ(percent_decode(encoded).value(), path);
  // A lone percent sign, a single digit, digits that are not hex, and %00, which would end the
  // path early in calls that take C strings.
  for (const char* bad : {"%", "%2", "%zz", "a%00b"}) EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vantrel::framework
