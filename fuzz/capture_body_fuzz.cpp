// Fuzzes the capture route's body checks: the bytes are the body of an
// otherwise admitted POST /bridge/v1/capture. A body the route accepts must
// be stored as JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "bridge/bridge_request.h"
#include "bridge_fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  bridge::BridgeRequest request;
  request.method = "POST";
  request.target = "/bridge/v1/capture";
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(fuzzing::FUZZ_PORT)},
                     {"Origin", std::string("chrome-extension://") + fuzzing::FUZZ_EXTENSION_ID},
                     {"X-Bridge-Token", fuzzing::FUZZ_TOKEN}};
  request.content_length = size;
  std::size_t offset = 0;
  request.body = [&](std::span<std::byte> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), size - offset);
    if (n > 0) std::memcpy(out.data(), data + offset, n);
    offset += n;
    return n;
  };
  auto reply = bridge::handle_bridge_request(fuzzing::fuzz_state(), request);
  if (reply) {
    auto guard = db::lock_database(fuzzing::fuzz_state());
    if (!guard) std::abort();
    auto stored = db::query_one(guard->conn(), "SELECT envelope FROM captures WHERE id=?",
                                [](const db::Statement& s) { return s.column_text(0); },
                                (*reply)["id"].get<std::string>());
    if (!stored || !base::parse_json(*stored)) std::abort();
    // Keep the table small over a long run.
    (void)db::execute(guard->conn(), "DELETE FROM captures");
  }
  return 0;
}
