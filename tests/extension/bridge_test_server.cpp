// A real bridge for the extension's tests: a library database in a fresh
// temporary folder, one paired extension id, the two workers on a free port
// of 127.0.0.1. Prints {"port":..,"token":..,"extensionId":..} on one line,
// then serves until its standard input closes.
//
//   --extension-id ID   pair this id instead of a made-up one
//   --bridge-ports      bind the first free port of the program's own list,
//                       the only ports a real extension may reach
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_server.h"
#include "db/migrate.h"
#include "db/open.h"
#include "support/temp_dir.h"
#include "trust/pairing.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string extension_id = "abcdefghijklmnopabcdefghijklmnop";
  bool bridge_ports = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--extension-id" && i + 1 < argc) {
      extension_id = argv[++i];
    } else if (arg == "--bridge-ports") {
      bridge_ports = true;
    } else {
      std::cerr << "bridge_test_server: unknown argument " << arg << "\n";
      return 2;
    }
  }
  testing::TempDir dir;
  auto conn = db::open_database(dir.path() / "vantrel.sqlite3");
  if (!conn) return 2;
  if (!db::init_database(conn->get(), dir.path() / "media")) return 2;
  auto token = trust::pair_extension(conn->get(), extension_id);
  if (!token) return 2;

  db::AppState state{"", db::Database(std::move(*conn)), 0};
  const std::uint16_t any[] = {0};
  auto listener = bridge_ports ? bridge::bind_bridge_listener_on(bridge::BRIDGE_PORTS)
                               : bridge::bind_bridge_listener_on(any);
  if (!listener) return 3;
  state.bridge_port = listener->port();
  std::vector<std::thread> workers;
  for (int i = 0; i < bridge::BRIDGE_WORKERS; ++i) {
    workers.emplace_back([&] { bridge::serve_bridge_requests(*listener, state); });
  }
  std::cout << nlohmann::json{{"port", state.bridge_port}, {"token", *token}, {"extensionId", extension_id}}.dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  listener->stop_for_testing();
  for (auto& t : workers) t.join();
  return 0;
}
