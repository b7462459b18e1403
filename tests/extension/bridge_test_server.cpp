// A real bridge for the extension's tests: a library database in a fresh
// temporary folder, one paired extension id, the two workers on a free port
// of 127.0.0.1. Prints {"port":..,"token":..,"extensionId":..} on one line,
// then serves until its standard input closes. Each line read meanwhile is
// one SQL statement run on the library under the database lock; its rows come
// back as one JSON array of arrays on one line (or {"error":..}), so a test
// can look at what the bridge stored and prepare state (a pending draft).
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
#include <sqlite3.h>

#include "bridge/bridge_server.h"
#include "db/migrate.h"
#include "db/open.h"
#include "support/temp_dir.h"
#include "trust/pairing.h"

namespace {

nlohmann::json run_statement(sqlite3* conn, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return {{"error", sqlite3_errmsg(conn)}};
  }
  nlohmann::json rows = nlohmann::json::array();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::array();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: row.push_back(nullptr); break;
        case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt, i)); break;
        case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, i)); break;
        default: row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); break;
      }
    }
    rows.push_back(std::move(row));
  }
  nlohmann::json result = rc == SQLITE_DONE ? rows : nlohmann::json{{"error", sqlite3_errmsg(conn)}};
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace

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
    if (line.empty()) continue;
    nlohmann::json reply;
    if (auto guard = db::lock_database(state.db)) {
      reply = run_statement(guard->conn(), line);
    } else {
      reply = {{"error", "Database unavailable"}};
    }
    std::cout << reply.dump() << std::endl;
  }
  listener->stop_for_testing();
  for (auto& t : workers) t.join();
  return 0;
}
