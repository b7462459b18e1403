// A paired extension on a real database, and bridge requests built the way
// the extension sends them. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_request.h"
#include "support/app_state_db.h"
#include "trust/pairing.h"

namespace vantrel::testing {

// Drives the bridge in memory: requests are built as structs and passed straight to
// handle_bridge_request. SetUp sets the port and pairs EXTENSION_ID with the database, keeping the
// token that pairing returns. request() then fills Host, Origin and X-Bridge-Token from those same
// values, and post() adds a body on top, so requests must be built after SetUp has succeeded.
inline const std::string EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";

// A body reader over a fixed text, handing out at most `chunk` bytes a call.
inline db::ByteReader string_reader(std::string bytes, std::size_t chunk = 1 << 20) {
  // Text and position are shared, so a copy of the reader continues where the other one stopped.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto offset = std::make_shared<std::size_t>(0);
  return [data, offset, chunk](std::span<std::byte> out) -> Result<std::size_t> {
    // With 10 bytes left, room for 4 and a chunk of 3, this gives 3. At the end it gives 0, which
    // tells the caller the body is over.
    std::size_t n = std::min({out.size(), data->size() - *offset, chunk});
    std::memcpy(out.data(), data->data() + *offset, n);
    *offset += n;
    return n;
  };
}

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state().bridge_port = 17865;
    // The lock is released when SetUp returns, before a test sends a request.
    auto guard = db::lock_database(state());
    ASSERT_TRUE(guard);
    auto token = trust::pair_extension(guard->conn(), EXTENSION_ID);
    ASSERT_TRUE(token);
    token_ = *token;
  }

  db::AppState& state() { return db_.state(); }
  std::string host() { return "127.0.0.1:" + std::to_string(state().bridge_port); }

  // A request that passes admission.
  bridge::BridgeRequest request(std::string method, std::string target,
                                std::vector<bridge::BridgeHeader> extra = {}) {
    bridge::BridgeRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"Host", host()}, {"Origin", "chrome-extension://" + EXTENSION_ID}, {"X-Bridge-Token", token_}};
    // Extras are appended and do not replace, so repeating a name produces a duplicate header.
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
  }
  bridge::BridgeRequest post(std::string target, std::string body, std::vector<bridge::BridgeHeader> extra = {},
                             bool declare_length = true) {
    auto r = request("POST", std::move(target), std::move(extra));
    // The size has to be taken before the next line moves the body away.
    if (declare_length) r.content_length = body.size();
    r.body = string_reader(std::move(body));
    return r;
  }
  Result<nlohmann::json> handle(bridge::BridgeRequest r) { return bridge::handle_bridge_request(state(), r); }
  static std::string message(const Result<nlohmann::json>& r) { return r ? "(ok)" : r.error().message(); }

  AppStateDb db_;
  std::string token_;
};

}  // namespace vantrel::testing
