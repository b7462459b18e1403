// The bridge's listener on 127.0.0.1 and its two worker threads.
//
// The listener is bound once at start-up (the first free port of
// BRIDGE_PORTS). One connection thread accepts connections and reads each
// request header without blocking; only a connection whose whole header has
// arrived goes to one of the BRIDGE_WORKERS threads, so at most two requests
// are handled at once and a silent, slow or idle peer never holds a worker.
// Between requests a kept-alive connection goes back to the connection
// thread. The number of open connections is capped; at the cap a new
// connection displaces the one that has waited longest for its header.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::bridge {

inline constexpr std::array<std::uint16_t, 5> BRIDGE_PORTS = {17865, 17866, 17867, 17868, 17869};
inline constexpr int BRIDGE_WORKERS = 2;

// Bounds of the HTTP layer. Tests shorten the waits through this seam.
struct BridgeLimits {
  std::size_t max_target_bytes = 8192;
  std::size_t max_header_bytes = 65536;  // request line and header fields together
  std::size_t max_header_count = 100;
  // Open connections at most, whatever they are doing.
  std::size_t max_connections = 64;
  // From the first byte of a request until its header is complete.
  std::chrono::milliseconds header_deadline{10000};
  // Waiting for the first byte of a request, on a new or a kept-alive
  // connection.
  std::chrono::milliseconds idle_timeout{5000};
  // Longest pause while a body is being read, and while a reply is sent.
  std::chrono::milliseconds body_pause_limit{30000};
  // A body must bring at least this many bytes in every such span of time
  // (or end), so a trickle cannot hold a worker for hours.
  std::size_t body_min_bytes_per_pause = 16384;
};

class BridgeListener {
 public:
  std::uint16_t port() const;
  // Makes every worker of this listener return (tests; the program's
  // workers live as long as the process).
  void stop_for_testing() const;

  struct Impl;
  explicit BridgeListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds 127.0.0.1 on the first free port of BRIDGE_PORTS (SO_REUSEADDR only,
// close-on-exec). "No local bridge port available" when all are taken. A
// test build may take the port list from VANTREL_BRIDGE_PORTS (comma
// separated) so that tests running side by side do not collide.
Result<BridgeListener> bind_bridge_listener();
// The same over a given list (port 0 asks the system for a free port).
Result<BridgeListener> bind_bridge_listener_on(std::span<const std::uint16_t> ports);

// Starts BRIDGE_WORKERS detached threads serving `listener`; `state` must
// live as long as the process. A thread that cannot start ends the process.
void spawn_bridge_thread(const BridgeListener& listener, db::AppState& state);

// The body of one worker: serves requests whose header has arrived until the
// listener is stopped. The first call also starts the listener's connection
// thread, with these limits. Never throws.
void serve_bridge_requests(const BridgeListener& listener, db::AppState& state,
                           const BridgeLimits& limits = BridgeLimits{});

// Serves the requests of one connected socket on the calling thread until it
// closes, fails or idles out; does not close `fd` (fuzzing). Never throws.
void serve_bridge_connection(int fd, db::AppState& state, const BridgeLimits& limits);

}  // namespace vantrel::bridge
