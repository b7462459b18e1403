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
//
// Most polls find the library as it was. The last reply's tag is kept with
// what it was built from (the connection, its database file, SQLite's data_version,
// which moves with every commit of another connection, and the connection's
// own count of changed rows, which moves with every write of its own, plus
// the port, the probe's answer, the rules key and the Feishu view, whose
// secret may become readable without a write when a locked keyring opens);
// while all of these are the same, a page that holds the reply of that tag
// is told so and gets no text, and only the paths that failed the file check
// last time are checked again (a file may appear without a write). The text
// itself is not kept once it has been sent (it is tens of megabytes at
// 100,000 works): a caller that does not hold it while the library is
// unchanged gets it shared if it is still being sent, else built again.
//
// When the library did change, a reader that holds an earlier reply and can
// merge (it names that reply's tag as `since`) gets only what changed: every
// member but `assets` as always, `assets` holding only the works whose
// documents may have changed or were added, and a member `delta` saying
// where they go:
//   {"base": <the tag named by since>, "count": <works in the whole list>,
//    "at": [<index of each sent work in the whole list, ascending>],
//    "from": [<index of each work to drop in the list the reader holds,
//              ascending; only when that list is the window's last>],
//    "removed": [<ids of works gone since>]}
// The reader drops the removed and the sent works from the list it holds and
// puts the sent ones at their indices; the result is the whole document of
// the reply's tag. Which works changed comes from the table asset_changes
// (written by triggers on everything a work's document is built from); the
// window keeps, per work, its place in the order and the hash of its text
// (the tag is made from those, so it names the whole text without building
// it), and for its last few replies the position in asset_changes they were
// built at. Anything else (an unknown or too old tag, notes pruned from the
// table, another database, a work without an id or date) gets the whole
// document, which is what every caller that names no `since` gets.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "db/state.h"
#include "platform/app_host.h"
#include "trust/rules.h"

namespace vantrel::library {

// The paths (as stored text) already admitted to one host's local-asset
// scope. Thread-safe.
class AdmittedFiles {
 public:
  bool contains(std::string_view path) const;
  void add(std::string path);
  std::size_t size() const;

  // The last snapshot built for this window (see build_snapshot).
  struct LastReply;
  std::mutex& last_reply_mutex() { return last_reply_mutex_; }
  std::unique_ptr<LastReply>& last_reply() { return last_reply_; }

  AdmittedFiles();
  ~AdmittedFiles();
  AdmittedFiles(const AdmittedFiles&) = delete;
  AdmittedFiles& operator=(const AdmittedFiles&) = delete;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;
  std::mutex last_reply_mutex_;
  std::unique_ptr<LastReply> last_reply_;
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

// Finds the raw text of the values of `keys` among the top-level members of
// the JSON object `text` (values[k] for keys[k]; nothing when absent), without
// decoding anything: made for the JSON that SQLite writes, so the snapshot can
// read a document's paths without parsing the whole document. Returns false
// (and may leave values partly filled) when the text is not one well-formed
// object; keys are compared as written, so only keys without escapes match.
bool top_level_json_members(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::optional<std::string_view>> values);

// The WorkspaceSnapshot as JSON text, built on the locked connection (inside
// the dispatcher's transaction, so all lists are one consistent view), or the
// window's last reply when nothing it was built from changed. Writes nothing
// to the database. A failing query, setting, rule or Feishu read, or a failure
// to admit a file, fails the whole snapshot.
Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const db::AppState& state,
                                   bool cli_available);
Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs);

// The same text, shared with whoever is still sending it rather than copied.
Result<std::shared_ptr<const std::string>> snapshot_text(sqlite3* conn, platform::AppHost& host,
                                                         const db::AppState& state, bool cli_available);
Result<std::shared_ptr<const std::string>> snapshot_text(sqlite3* conn, platform::AppHost& host,
                                                         const SnapshotInputs& inputs);

// What the poll sends. `text` is null when the caller holds the reply
// already (`held_tag` is the tag of the unchanged library's last reply): an
// unchanged library then costs no text at all, only the checks of what the
// text was built from. `tag` names the text (equal texts, equal tags).
// `since` names a reply the caller holds and can merge changes into (see
// above); the text is then the changes alone (`delta` set) when the window
// can tell them, else the whole document.
struct SnapshotReply {
  std::shared_ptr<const std::string> text;
  std::string tag;
  bool delta = false;
};
Result<SnapshotReply> snapshot_reply(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                                     std::string_view held_tag, std::string_view since = {});

// Whether `text` has the form of a snapshot's tag (its length, a dash and
// sixteen lower-case hex digits).
bool is_snapshot_tag(std::string_view text);

}  // namespace vantrel::library
