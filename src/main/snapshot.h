// The workspace snapshot: the one document from which the page draws the
// whole workspace, fetched on start, on every poll (2.5 s) and before captures
// are applied.
//
// Speed matters because of the poll. Every list is made by SQL as JSON text
// and the reply is assembled from those texts as they are: nothing is parsed
// and dumped again. As it goes, the snapshot admits each asset's valid managed
// media files to the page's local-asset scope; paths admitted once are
// remembered (the scope only ever grows, and the local file server checks a
// file again when it serves it), so a later poll skips their check.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "db/state.h"
#include "platform/app_host.h"
#include "trust/rules.h"

namespace vantrel::main {

// The paths (as stored text) already admitted to one host's local-asset
// scope. Thread-safe.
class AdmittedFiles {
 public:
  bool contains(std::string_view path) const;
  void add(std::string path);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

// The memory of the program's one window: its scope lives as long as the
// process, and so does this.
AdmittedFiles& process_admitted_files();

struct SnapshotInputs {
  std::uint16_t port = 0;
  bool cli_available = false;
  AdmittedFiles* admitted = nullptr;  // nullptr: process_admitted_files()
  trust::RulesKey rules_key = trust::release_rules_key();
};

// The WorkspaceSnapshot as JSON text, built on the locked connection (inside
// the dispatcher's transaction, so all lists are one consistent view). Writes
// nothing to the database. A failing query, setting, rule or Feishu read, or a
// failure to admit a file, fails the whole snapshot.
Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const db::AppState& state,
                                   bool cli_available);
Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs);

}  // namespace vantrel::main
