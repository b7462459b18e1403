// What the extension waits for at the bridge: keep-alive requests for the
// rules in force from one and from eight clients, the intake of a 4 MiB
// capture, and a 200 MiB media stream, each beside a plain copy of the same
// bytes over loopback (a raw TCP sink that reads them, or writes them to a
// file, and answers one byte) as the baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <cstring>

#include "base/json.h"
#include "bridge/bridge_request.h"
#include "bridge/socket_client.h"
#include "support/app_state_db.h"
#include "trust/pairing.h"

namespace {

using namespace vantrel;

// The harness serves the state that db owns, so db is declared first and would outlive it. headers
// holds what the requests have in common; a caller adds its own header lines and then the blank
// line that ends the head.
struct Bridge {
  vantrel::testing::AppStateDb db;
  std::string token;
  std::unique_ptr<vantrel::testing::BridgeHarness> harness;
  std::string headers;

  Bridge() {
    {
      // The lock lasts for this inner block, so it is released before the harness starts on the
      // same state.
      auto guard = db::lock_database(db.state());
      // BENCH_SYNCHRONOUS=NORMAL shows the figures without a sync per commit.
      if (const char* mode = std::getenv("BENCH_SYNCHRONOUS")) {
        (void)db::execute(guard->conn(), std::string("PRAGMA synchronous=") + mode);
      }
      // The id paired here has to match the Origin in headers below and in
      // BM_CaptureHandlerInMemory.
      token = *trust::pair_extension(guard->conn(), "abcdefghijklmnopabcdefghijklmnop");
    }
    harness = std::make_unique<vantrel::testing::BridgeHarness>(db.state());
    // Built last because the Host value needs the port, which is known once the harness exists.
    headers = "Host: 127.0.0.1:" + std::to_string(harness->port()) +
              "\r\nOrigin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\nX-Bridge-Token: " + token + "\r\n";
  }
};

// The instance is not deleted, so no destructor runs at exit while server threads may still use
// it. Initialization of a function-local static is thread-safe, which the eight-thread run of
// BM_RulesKeepAlive relies on.
Bridge& bridge() {
  static Bridge* instance = new Bridge();
  return *instance;
}

// A raw TCP sink: each message is an 8-byte length and that many bytes; the
// sink reads them (into a file when `to_file`) and answers one byte.
struct Sink {
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Empty means that the bytes are dropped after reading; serve tests this for each message.
  std::filesystem::path file;

  explicit Sink(bool to_file) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 16);
    // sin_port was left 0, so the kernel chose a free port in bind; getsockname reads it back for
    // connect_loopback.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The sink writes to the folder where streamed media ends up, so both figures come from the
    // same file system. The .bin extension keeps the file out of the .mp4 cleanup in
    // BM_MediaStream200MiB.
    if (to_file) file = bridge().db.cache() / "sink.bin";
    // Started last, when file is set, because serve reads it without a lock. The detached threads
    // keep using this object, so a Sink has to live until the process ends.
    std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    }).detach();
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      // The length travels in host byte order, which works because both ends run in this process.
      // A closed connection gives fewer than 8 bytes and ends the loop.
      std::uint64_t length = 0;
      if (::recv(fd, &length, sizeof length, MSG_WAITALL) != sizeof length) break;
      int out = file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::uint64_t got = 0;
      while (got < length) {
        // Asking for no more than the rest of the message keeps the next length prefix in the
        // socket. For 100000 bytes, a full first read of 65536 leaves 34464 as the limit of the
        // second.
        ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length - got), 0);
        if (n <= 0) break;
        if (out >= 0) [[maybe_unused]] auto w = ::write(out, buf.data(), static_cast<std::size_t>(n));
        got += static_cast<std::uint64_t>(n);
      }
      // Closed before the answer goes out, so the client's time includes the writes and the close,
      // but no sync to disk.
      if (out >= 0) ::close(out);
      char ok = 1;
      ::send(fd, &ok, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
  }
};

// In the threaded run each thread executes the whole function with its own client, while the
// bridge is shared.
void BM_RulesKeepAlive(benchmark::State& state) {
  Bridge& b = bridge();
  const std::string request = "GET /bridge/v1/rules HTTP/1.1\r\n" + b.headers + "\r\n";
  auto client = std::make_unique<vantrel::testing::SocketClient>(b.harness->port());
  std::int64_t reconnects = 0;
  for (auto _ : state) {
    std::optional<vantrel::testing::HttpReply> reply;
    if (client->send(request)) reply = client->read_reply();
    if (!reply) {
      // An idle keep-alive connection gives its worker up to a waiting one.
      ++reconnects;
      // One retry on a fresh connection; a second failure is reported as an error. The reconnect
      // is inside the timed loop, so its cost is part of the result, and the counter shows how
      // often that happened.
      client = std::make_unique<vantrel::testing::SocketClient>(b.harness->port());
      client->send(request);
      reply = client->read_reply();
    }
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reconnects"] = static_cast<double>(reconnects);
}
BENCHMARK(BM_RulesKeepAlive)->Threads(1)->Threads(8)->UseRealTime();

// The content is the same on each call, so the socket, in-memory, parse and loopback figures refer
// to equal bytes.
std::string capture_body() {
  nlohmann::json e{{"protocolVersion", 1},
                   {"platform", "douyin"},
                   {"scene", "creator"},
                   {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                   {"pageUrl", "https://www.douyin.com/user/self"},
                   {"ruleVersion", "2026.12.11.1"},
                   {"capturedAt", "2026-12-17T10:00:00Z"}};
  // A realistic payload: many works with nested objects, about 4 MiB.
  nlohmann::json list = nlohmann::json::array();
  std::size_t size = 0;
  while (size < 4100000) {
    nlohmann::json work = {{"aweme_id", std::to_string(list.size())},
                           {"desc", "一段作品描述 #话题 " + std::string(200, 'x')},
                           {"statistics", {{"digg_count", 123}, {"comment_count", 45}}},
                           {"video", {{"play_addr", {{"url_list", {"https://v.douyinvod.com/a/b/c.mp4"}}}}}}};
    // Counts the UTF-8 bytes of the work plus one for the comma. The envelope is not counted, so
    // the body ends slightly above 4100000 bytes, a little under 4 MiB (4194304).
    size += work.dump().size() + 1;
    list.push_back(std::move(work));
  }
  e["rawPayload"] = {{"aweme_list", list}};
  return e.dump();
}

void BM_CaptureIntake4MiB(benchmark::State& state) {
  Bridge& b = bridge();
  const std::string body = capture_body();
  // Head and body are joined before the loop, so the timing covers sending, handling and the
  // reply.
  const std::string request =
      "POST /bridge/v1/capture HTTP/1.1\r\n" + b.headers + "Content-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  vantrel::testing::SocketClient client(b.harness->port(), 30000);
  for (auto _ : state) {
    client.send(request);
    auto reply = client.read_reply();
    if (!reply || reply->status != 200) state.SkipWithError("capture refused");
    // Deleting the stored capture off the clock keeps the table from growing by 4 MB per
    // iteration.
    state.PauseTiming();
    b.db.exec("DELETE FROM captures");
    state.ResumeTiming();
  }
  // Counts the body without the head, as the baseline leaves out its length prefix, so the two
  // rates compare.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_CaptureIntake4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// send may accept part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection into an
// error instead of a fatal SIGPIPE. The function then returns silently, and the caller notices
// when no answer byte arrives.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The baseline: the same bytes through a loopback socket into memory or a file.
void copy_over_loopback(benchmark::State& state, const std::string& bytes, bool to_file) {
  // Both sinks are created on the first call, whichever is asked for, and are kept because their
  // accept threads hold a pointer to them.
  static Sink* memory_sink = new Sink(false);
  static Sink* file_sink = new Sink(true);
  Sink& sink = to_file ? *file_sink : *memory_sink;
  int fd = connect_loopback(sink.port);
  for (auto _ : state) {
    std::uint64_t length = bytes.size();
    send_all(fd, std::string_view(reinterpret_cast<const char*>(&length), sizeof length));
    send_all(fd, bytes);
    char ok = 0;
    // Waiting for the answer ends the iteration when the sink has taken in the bytes, not when
    // they merely sit in socket buffers.
    if (::recv(fd, &ok, 1, MSG_WAITALL) != 1) state.SkipWithError("sink failed");
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_LoopbackCopy4MiB(benchmark::State& state) { copy_over_loopback(state, capture_body(), false); }
BENCHMARK(BM_LoopbackCopy4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr std::size_t STREAM_BYTES = 200u * 1024 * 1024;

std::string media_body() {
  // The explicit length 24 (4 + 8 + 4 + 8) is needed because the text starts with a zero byte,
  // where a plain C string would end. The literal is split after \x18 because the f of ftyp is
  // itself a hex digit and would join the escape.
  std::string bytes("\0\0\0\x18" "ftypisom\0\0\x02\0isommp41", 24);
  bytes.resize(STREAM_BYTES, 'm');
  return bytes;
}

void BM_MediaStream200MiB(benchmark::State& state) {
  Bridge& b = bridge();
  const std::string body = media_body();
  vantrel::testing::SocketClient client(b.harness->port(), 120000);
  int work = 0;
  for (auto _ : state) {
    // The counter gives each iteration a work id of its own, bench0 to bench4 in one run, so a
    // stream is not a repeat of the one before.
    std::string head = "POST /bridge/v1/media/stream HTTP/1.1\r\n" + b.headers +
                       "X-Platform: douyin\r\nX-Work-Id: bench" + std::to_string(work++) +
                       "\r\nX-Media-Index: 0\r\nX-Content-Mime: video/mp4\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // Two sends avoid copying the 200 MiB body into a new request string inside the timed loop.
    client.send(head);
    client.send(body);
    auto reply = client.read_reply();
    if (!reply || reply->status != 200) state.SkipWithError("stream refused");
    state.PauseTiming();
    // Files and rows are removed together and off the clock, so disk use stays near one stream and
    // no row is left pointing at a deleted file.
    for (const auto& e : std::filesystem::directory_iterator(b.db.cache())) {
      if (e.path().extension() == ".mp4") std::filesystem::remove(e.path());
    }
    b.db.exec("DELETE FROM media");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_MediaStream200MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoopbackToFile200MiB(benchmark::State& state) { copy_over_loopback(state, media_body(), true); }
BENCHMARK(BM_LoopbackToFile200MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);


// The capture route without the socket: where the intake time goes.
void BM_CaptureHandlerInMemory(benchmark::State& state) {
  Bridge& b = bridge();
  const std::string body = capture_body();
  for (auto _ : state) {
    bridge::BridgeRequest r;
    r.method = "POST";
    r.target = "/bridge/v1/capture";
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(b.harness->port())},
                 {"Origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
                 {"X-Bridge-Token", b.token}};
    r.content_length = body.size();
    // Reset per iteration, because the reader below captures it by reference and would otherwise
    // start at the end of the body.
    std::size_t offset = 0;
    // Copies as much as fits in the caller's buffer and moves on; once the body is used up it
    // returns 0.
    r.body = [&](std::span<std::byte> out) -> Result<std::size_t> {
      std::size_t n = std::min(out.size(), body.size() - offset);
      std::memcpy(out.data(), body.data() + offset, n);
      offset += n;
      return n;
    };
    auto reply = bridge::handle_bridge_request(b.db.state(), r);
    if (!reply) state.SkipWithError("capture refused");
    state.PauseTiming();
    b.db.exec("DELETE FROM captures");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CaptureHandlerInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseJson4MiB(benchmark::State& state) {
  const std::string body = capture_body();
  // The parsed result is a temporary, so freeing it is timed together with the parsing.
  for (auto _ : state) benchmark::DoNotOptimize(base::parse_json(body));
}
BENCHMARK(BM_ParseJson4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
