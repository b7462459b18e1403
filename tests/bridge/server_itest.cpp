// The bridge over real sockets on 127.0.0.1: the wire form of replies, port
// choice, body limits on the wire, streams cut short, the two workers, the
// bounds that keep a slow or silent peer from holding a worker, and the
// bounds on connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_server.h"
#include "bridge/routes.h"
#include "bridge_fixture.h"
#include "socket_client.h"
#include "support/descriptor_limit.h"
#include "trust/rules.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHarness;
using testing::SocketClient;

// The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
// of the escape. The explicit length keeps the embedded NULs; 24 is also the box size, 0x18,
// written in the first four bytes. A size below 24 would cut the box.
std::string mp4_bytes(std::size_t size) {
  std::string head("\0\0\0\x18" "ftypisom\0\0\x02\0isommp41", 24);
  head.resize(size, 'x');
  return head;
}

// The request builders read host() and token_ when called, and BridgeHarness stores its port in
// the state, so tests create the harness before they build a request.
class BridgeSocket : public testing::BridgeFixture {
 protected:
  std::string admission_headers() {
    return "Host: " + host() + "\r\nOrigin: chrome-extension://" + testing::EXTENSION_ID +
           "\r\nX-Bridge-Token: " + token_ + "\r\n";
  }
  std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\n" + admission_headers() + "\r\n";
  }
  // `length` is only declared, never compared with what is sent, so a test can announce 100000
  // bytes and send 5000. `extra` must be whole header lines, each with its CRLF.
  std::string post_head(const std::string& target, std::size_t length, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\n" + admission_headers() + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  std::string media_head(std::size_t length, const std::string& work = "w1", const std::string& extra = "") {
    return post_head("/bridge/v1/media/stream", length,
                     "X-Platform: douyin\r\nX-Work-Id: " + work +
                         "\r\nX-Media-Index: 0\r\nX-Content-Mime: video/mp4\r\n" + extra);
  }
  // Opens a new connection for each call, so a refusal that closes one cannot affect the next
  // request. An empty result means that the connect, the send or the read failed, or that the 5 s
  // time-out ran out.
  std::optional<testing::HttpReply> exchange(std::uint16_t port, const std::string& bytes) {
    SocketClient client(port);
    if (!client.connected() || !client.send(bytes)) return std::nullopt;
    return client.read_reply();
  }
};

TEST_F(BridgeSocket, ReplyFormAndKeepAlive) {
  BridgeHarness harness(state());
  SocketClient client(harness.port());
  ASSERT_TRUE(client.send(get("/bridge/v1/rules") + get("/bridge/v1/rules")));
  // Replies 0 and 1 answer the two requests that left in one send; reply 2 answers the one sent at
  // i == 1, when nothing is outstanding.
  for (int i = 0; i < 3; ++i) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string(trust::built_in_rules_text()));
    // Exactly these headers: no CORS header, nothing else.
    std::string head = reply->head_without_date();
    // "HTTP/1.1 200 OK\n" is 16 characters, so the next line starts at offset 16. It is copied
    // from the reply into the expected text, which leaves the server's name open while the set and
    // order of the headers stay fixed.
    std::string server_line = head.substr(16, head.find('\n', 16) - 16);
    EXPECT_EQ(server_line.rfind("Server: ", 0), 0u) << head;
    EXPECT_EQ(head, "HTTP/1.1 200 OK\n" + server_line + "\nContent-Type: text/plain; charset=UTF-8\nContent-Length: " +
                        std::to_string(reply->body.size()) + "\n");
    EXPECT_NE(reply->head.find("\r\nDate: "), std::string::npos);
    if (i == 1) {
      ASSERT_TRUE(client.send(get("/bridge/v1/rules")));  // reused after two pipelined
    }
  }
}

TEST_F(BridgeSocket, RefusalsAreByteIdenticalButForDate) {
  BridgeHarness harness(state());
  std::string wrong_host = get("/bridge/v1/rules");
  wrong_host.replace(wrong_host.find("127.0.0.1"), 9, "localhost");
  // Each entry breaks a different rule, from the Host name to a 9000-character target. The bad
  // JSON declares exactly its 5 bytes, so the body arrives whole and its content is what fails.
  const std::vector<std::string> requests = {
      wrong_host,
      "GET /bridge/v1/rules HTTP/1.1\r\nHost: " + host() + "\r\n\r\n",
      "OPTIONS /bridge/v1/capture HTTP/1.1\r\nHost: " + host() +
          "\r\nOrigin: chrome-extension://" + testing::EXTENSION_ID + "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      get("/bridge/v1/rules?x"),
      post_head("/bridge/v1/unknown", 0),
      post_head("/bridge/v1/capture", 5) + "{nope",
      "GARBAGE\r\n\r\n",
      "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  // The first reply becomes the pattern for the rest, so a refusal cannot tell a client which
  // check it failed.
  std::optional<std::string> first;
  for (const auto& bytes : requests) {
    auto reply = exchange(harness.port(), bytes);
    ASSERT_TRUE(reply) << bytes.substr(0, 60);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, "Bridge request rejected");
    std::string shape = reply->head_without_date() + reply->body;
    if (!first) first = shape;
    EXPECT_EQ(shape, *first) << bytes.substr(0, 60);
  }
}

TEST_F(BridgeSocket, PortChoice) {
  // Two free ports, the first then taken by another listener.
  auto occupy = [](std::uint16_t port) {
    // With port 0 the kernel chooses, and getsockname reads the choice back. The descriptor is
    // returned open, since the port stays taken only while it lives.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return std::pair<int, std::uint16_t>(fd, ntohs(addr.sin_port));
  };
  auto [fd_a, port_a] = occupy(0);
  auto [fd_b, port_b] = occupy(0);
  ::close(fd_b);  // free again

  const std::uint16_t ports[] = {port_a, port_b};
  auto listener = bind_bridge_listener_on(ports);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->port(), port_b);

  // With every port of the list taken, binding fails.
  const std::uint16_t taken[] = {port_a, port_b};
  // port_b is now held by `listener`, which is still in scope, and port_a by fd_a, which is closed
  // only after this call.
  auto none = bind_bridge_listener_on(taken);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No local bridge port available");
  ::close(fd_a);

#ifdef VANTREL_TEST_BUILD
  // The test build takes its list from the environment.
  std::string list = "0";
  ::setenv("VANTREL_BRIDGE_PORTS", list.c_str(), 1);
  // The value 0 leaves the choice to the kernel, whose automatic ports lie above the privileged
  // range. The variable is removed right after the call, so later tests in this process do not see
  // it.
  auto from_env = bind_bridge_listener();
  ::unsetenv("VANTREL_BRIDGE_PORTS");
  ASSERT_TRUE(from_env);
  EXPECT_GE(from_env->port(), 1024);
#endif
}

TEST_F(BridgeSocket, CaptureBodyLimitOnTheWire) {
  BridgeHarness harness(state());
  nlohmann::json e{{"protocolVersion", 1},         {"platform", "douyin"},
                   {"rawPayload", ""},             {"scene", "single"},
                   {"captureLayer", "L2_DOM_FALLBACK"}, {"pageUrl", "https://www.douyin.com/video/1"},
                   {"ruleVersion", "r"},           {"capturedAt", "2026-12-17T00:00:00Z"}};
  // The base is measured with an empty rawPayload. The letter p needs no JSON escape, so each one
  // adds exactly one byte and the final dump is CAPTURE_BODY_LIMIT bytes long.
  std::size_t base = e.dump().size();
  e["rawPayload"] = std::string(CAPTURE_BODY_LIMIT - base, 'p');
  std::string exact = e.dump();
  auto ok = exchange(harness.port(), post_head("/bridge/v1/capture", exact.size()) + exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // A trailing space keeps the JSON valid, so the one extra byte is the only reason for a refusal.
  auto too_big = exchange(harness.port(), post_head("/bridge/v1/capture", exact.size() + 1) + exact + " ");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 403);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(BridgeSocket, OversizedStreamRefusedBeforeItsBody) {
  BridgeHarness harness(state());
  SocketClient client(harness.port(), 3000);
  // 1073741825 is 2^30 + 1. Only the head is sent, so a server that waited for the body before
  // judging the length would run into the client's 3 s time-out.
  ASSERT_TRUE(client.send(media_head(1073741825)));
  auto reply = client.read_reply();  // arrives although no body byte was sent
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(db_.cache_entries(), 0u);
}

TEST_F(BridgeSocket, StreamCutShortLeavesNoFile) {
  BridgeHarness harness(state());
  {
    SocketClient client(harness.port());
    ASSERT_TRUE(client.send(media_head(100000) + mp4_bytes(5000)));
    // Half-closing tells the server that no more than 5000 of the 100000 bytes will come, while
    // the client can still read the refusal.
    client.shutdown_write();
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
  }
  EXPECT_EQ(db_.cache_entries(), 0u);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 0);
}

TEST_F(BridgeSocket, SameWorkTwiceKeepsOneFileAndLongTitleIsIgnored) {
  BridgeHarness harness(state());
  std::string body = mp4_bytes(300000);
  // 8193 is 2^13 + 1 characters. The title goes with the first upload only, so if it were stored,
  // the LIKE 'ttt%' query below would find it.
  std::string long_title = "X-Work-Title: " + std::string(8193, 't') + "\r\n";
  for (int i = 0; i < 2; ++i) {
    auto reply = exchange(harness.port(), media_head(body.size(), "w1", i == 0 ? long_title : "") + body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << i;
    EXPECT_EQ(reply->body, R"({"stored":true})");
  }
  EXPECT_EQ(db_.cache_entries(), 1u);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 1);
  // The title header was too long, so the placeholder has its default title.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM assets WHERE work_id='w1' AND title LIKE 'ttt%'"), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM assets WHERE work_id='w1'"), 1);
}

TEST_F(BridgeSocket, SlowStreamOnOneWorkerWhileTheOtherAnswers) {
  BridgeHarness harness(state());
  std::string body = mp4_bytes(200000);
  SocketClient slow(harness.port());
  ASSERT_TRUE(slow.send(media_head(body.size()) + body.substr(0, 1000)));
  std::this_thread::sleep_for(50ms);  // the stream now holds one worker

  auto start = std::chrono::steady_clock::now();
  auto rules = exchange(harness.port(), get("/bridge/v1/rules"));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Resuming at offset 1000 completes the declared length, so the pause must not have cost the
  // upload.
  ASSERT_TRUE(slow.send(body.substr(1000)));
  auto stored = slow.read_reply();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
}

TEST_F(BridgeSocket, SlowDripHeaderIsCutOffAtTheDeadline) {
  BridgeLimits limits;
  limits.header_deadline = 400ms;
  BridgeHarness harness(state(), limits);
  SocketClient dripper(harness.port(), 3000);
  std::string request = get("/bridge/v1/rules");
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // The bound i + 2 leaves out the final CRLF, so the head never completes. With a byte every 20
    // ms the peer is never silent for long: about 20 bytes arrive in 400 ms, and only a limit on
    // the head's total time can end it.
    for (std::size_t i = 0; i + 2 < request.size() && !stop; ++i) {
      if (!dripper.send(request.substr(i, 1))) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = dripper.read_reply();
  auto waited = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before the first ASSERT, which may return from the test:
  // destroying a std::thread that is still joinable ends the process.
  stop = true;
  drip.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  // The clock starts after the drip thread, so the wait can measure a little under 400 ms. The
  // lower bound still rules out a refusal on the first bytes.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1500ms);
  // The workers are free again.
  auto rules = exchange(harness.port(), get("/bridge/v1/rules"));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->status, 200);
}

TEST_F(BridgeSocket, TricklingBodyIsCutOff) {
  BridgeLimits limits;
  limits.body_pause_limit = 300ms;
  // The client sends 10 bytes every 50 ms, about 60 in 300 ms and far below the 1000 required. No
  // gap reaches 300 ms, so a check on silence alone would let the 100000 bytes drag on for some
  // 500 s.
  limits.body_min_bytes_per_pause = 1000;
  BridgeHarness harness(state(), limits);
  SocketClient trickler(harness.port(), 5000);
  ASSERT_TRUE(trickler.send(post_head("/bridge/v1/capture", 100000)));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop && trickler.send(std::string(10, ' '))) std::this_thread::sleep_for(50ms);
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = trickler.read_reply();
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  drip.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  EXPECT_LT(waited, 2s);
}

TEST_F(BridgeSocket, IdleKeepAliveConnectionsGiveWay) {
  BridgeLimits limits;
  // 20 s is longer than the 2 s bound and the clients' 5 s time-out, so the third request cannot
  // succeed just because an idle connection expired.
  limits.idle_timeout = 20s;
  BridgeHarness harness(state(), limits);
  // Two connections that each made a request and then stay open and idle.
  SocketClient a(harness.port()), b(harness.port());
  ASSERT_TRUE(a.send(get("/bridge/v1/rules")));
  ASSERT_TRUE(a.read_reply());
  ASSERT_TRUE(b.send(get("/bridge/v1/rules")));
  ASSERT_TRUE(b.read_reply());
  auto start = std::chrono::steady_clock::now();
  auto third = exchange(harness.port(), get("/bridge/v1/rules"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(BridgeSocket, ExpectContinueGetsAnInterimReply) {
  BridgeHarness harness(state());
  SocketClient client(harness.port());
  std::string body = R"({"platform":"douyin","pageUrl":"https://creator.douyin.com/","nickname":"n"})";
  // The body is held back until the interim reply is read; if the server just waited for the body,
  // that read would time out.
  ASSERT_TRUE(client.send(post_head("/bridge/v1/creator/bind", body.size(), "Expect: 100-continue\r\n")));
  auto interim = client.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send(body));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(BridgeSocket, RefusalClosesItsConnection) {
  BridgeHarness harness(state());
  SocketClient client(harness.port(), 3000);
  // A refused request, then a good one on the same connection.
  ASSERT_TRUE(client.send("GET /bridge/v1/rules HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + get("/bridge/v1/rules")));
  auto refused = client.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // The second request is valid on its own, so a reply here would mean that the server went on
  // reading after the refusal.
  EXPECT_FALSE(client.read_reply());
}

TEST_F(BridgeSocket, OnlyPlainChunkingFramesABody) {
  BridgeHarness harness(state());
  const std::string body = R"({"platform":"douyin","pageUrl":"https://creator.douyin.com/","nickname":"n"})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  auto head = [&](const std::string& encodings) {
    return "POST /bridge/v1/creator/bind HTTP/1.1\r\n" + admission_headers() + encodings + "\r\n";
  };
  // The chunked bytes are the same in every case, so the header's form alone decides the status.
  // The value has to be exactly `chunked`, given once: a capital C, a second coding or a repeated
  // header is refused.
  struct Case {
    std::string encodings;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", 403},
      {"Transfer-Encoding: Chunked\r\n", 403},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 403},
      {"Transfer-Encoding: identity, chunked\r\n", 403},
  };
  for (const Case& c : cases) {
    auto reply = exchange(harness.port(), head(c.encodings) + chunked);
    ASSERT_TRUE(reply) << c.encodings;
    EXPECT_EQ(reply->status, c.status) << c.encodings;
  }
}

// The time one paired request takes on a new connection (a long time when it
// is not answered).
std::chrono::microseconds timed_request(std::uint16_t port, const std::string& bytes) {
  // Timing starts before the connect, so time spent waiting to be accepted counts too.
  auto start = std::chrono::steady_clock::now();
  SocketClient client(port, 8000);
  // 60 s stands for failure: it loses to an answered try in best_time and exceeds the limits the
  // stall test checks.
  if (!client.connected() || !client.send(bytes)) return std::chrono::seconds(60);
  auto reply = client.read_reply();
  if (!reply || reply->status != 200) return std::chrono::seconds(60);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// The best of a few tries: a loaded machine adds its own pauses, a held
// worker delays every try.
std::chrono::microseconds best_time(std::uint16_t port, const std::string& bytes, int tries) {
  std::chrono::microseconds best = std::chrono::seconds(60);
  for (int i = 0; i < tries; ++i) best = std::min(best, timed_request(port, bytes));
  return best;
}

TEST_F(BridgeSocket, StallingPeersDoNotDelayAPairedRequest) {
  using Held = std::vector<std::unique_ptr<SocketClient>>;
  struct Stress {
    std::string name;
    // Starts the stalling peers; threads it starts watch `stop`.
    std::function<void(std::uint16_t, Held&, std::vector<std::thread>&, std::atomic<bool>&)> start;
  };
  auto silent = [](int count) {
    return [count](std::uint16_t port, Held& held, std::vector<std::thread>&, std::atomic<bool>&) {
      for (int i = 0; i < count; ++i) held.push_back(std::make_unique<SocketClient>(port));
    };
  };
  // Written once each harness has its port.
  std::string paired, refused, upload;
  // The starters capture the request strings by reference, as those are still empty here and get
  // their text inside the loop below.
  std::vector<Stress> stresses = {
      {"eight silent connections", silent(8)},
      // What a web page's <link rel=preconnect> to the port amounts to.
      {"forty preconnects", silent(40)},
      {"two slow-drip headers",
       [&](std::uint16_t port, Held& held, std::vector<std::thread>& threads, std::atomic<bool>& stop) {
         for (int i = 0; i < 2; ++i) {
           held.push_back(std::make_unique<SocketClient>(port));
           // The raw pointer stays valid when `held` grows, because each client lives on the heap
           // behind its unique_ptr.
           threads.emplace_back([client = held.back().get(), &paired, &stop] {
             for (std::size_t at = 0; at + 2 < paired.size() && !stop; ++at) {
               if (!client->send(paired.substr(at, 1))) break;
               std::this_thread::sleep_for(100ms);
             }
           });
         }
       }},
      {"pipelined refusals whose replies are never read",
       [&](std::uint16_t port, Held& held, std::vector<std::thread>& threads, std::atomic<bool>&) {
         std::string many;
         for (int i = 0; i < 5000; ++i) many += refused;
         for (int i = 0; i < 2; ++i) {
           // With a 4096-byte receive buffer and no reads, replies soon back up on the server's
           // side. Sending can then block, so it runs on a thread with its own copy of `many`,
           // which is local to this starter.
           held.push_back(std::make_unique<SocketClient>(port, 5000, 4096));
           threads.emplace_back([client = held.back().get(), many] { client->send(many); });
         }
       }},
      {"refused uploads whose body never comes",
       [&](std::uint16_t port, Held& held, std::vector<std::thread>&, std::atomic<bool>&) {
         for (int i = 0; i < 2; ++i) {
           // The upload carries no Origin or token and announces 100000000 bytes, so a server that
           // drained the body before closing would keep a worker waiting.
           held.push_back(std::make_unique<SocketClient>(port));
           held.back()->send(upload);
         }
       }},
  };
  for (const Stress& stress : stresses) {
    BridgeHarness harness(state());
    paired = get("/bridge/v1/rules");
    refused = "GET /bridge/v1/rules HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    upload = "POST /bridge/v1/media/stream HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000000\r\n\r\n";
    // The baseline comes from the same harness before the peers connect, so the check further down
    // limits the added delay and not the machine's own speed.
    const auto unloaded = best_time(harness.port(), paired, 5);
    ASSERT_LT(unloaded, 2s) << "a paired request is answered";
    Held held;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    stress.start(harness.port(), held, threads, stop);
    std::this_thread::sleep_for(200ms);  // the peers are in place
    const auto loaded = best_time(harness.port(), paired, 3);
    EXPECT_LT(loaded - unloaded, 100ms) << stress.name << ": " << unloaded.count() << " us unloaded, "
                                        << loaded.count() << " us with the peers";
    stop = true;
    // Shutting the write side makes blocked and later sends fail, so the threads end early. They
    // must be joined before the next turn, which rewrites the strings they read.
    for (auto& client : held) client->shutdown_write();
    for (auto& t : threads) t.join();
  }
}

TEST_F(BridgeSocket, ConnectionsAreCappedAndIdleOnesClosed) {
  BridgeLimits limits;
  limits.max_connections = 16;
  limits.idle_timeout = 1500ms;
  BridgeHarness harness(state(), limits);
  std::vector<std::unique_ptr<SocketClient>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<SocketClient>(harness.port(), 4000));
  auto start = std::chrono::steady_clock::now();
  auto answered = exchange(harness.port(), get("/bridge/v1/rules"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  // The bound is below the 1500 ms idle time, so the server has to make room for the new
  // connection instead of waiting for silent ones to expire.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  std::size_t closed = 0;
  for (const auto& client : silent) {
    // These clients sent nothing and are owed no reply, so a readable socket means that the server
    // closed it. Poll does not wait here: at least 300 - 16 = 284 must be closed already.
    pollfd p{client->fd(), POLLIN, 0};
    closed += ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  EXPECT_GE(closed, silent.size() - limits.max_connections);
  for (const auto& client : silent) EXPECT_TRUE(client->closed_by_peer());
  silent.clear();

  // A connection that sends nothing is closed after the idle time, and so is
  // a kept-alive one after its request, without a reply.
  SocketClient quiet(harness.port(), 4000), kept(harness.port(), 4000);
  ASSERT_TRUE(kept.send(get("/bridge/v1/rules")));
  // closed_by_peer reads one byte from the socket, so the reply has to be consumed first or its
  // bytes would pass for an open connection.
  ASSERT_TRUE(kept.read_reply());
  auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiet.closed_by_peer());
  EXPECT_TRUE(kept.closed_by_peer());
  auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 3500ms);
}

TEST_F(BridgeSocket, BacksOffWhenOutOfDescriptors) {
  BridgeHarness harness(state());
  const std::string request = get("/bridge/v1/rules");
  std::vector<int> clients;
  EXPECT_LT(testing::cpu_while_out_of_descriptors(harness.port(), request, clients), 250ms);
  // The helper leaves its descriptors open in `clients`. Each must still get its 200, so backing
  // off may delay a connection but not drop it.
  for (int fd : clients) {
    EXPECT_EQ(testing::first_reply_bytes(fd).substr(0, 12), "HTTP/1.1 200");
    ::close(fd);
  }
}

}  // namespace
}  // namespace vantrel::bridge
