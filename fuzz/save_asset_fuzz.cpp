// save_asset on arbitrary documents against a real library: never crashes or
// throws, and after any successful save every stored document still reads
// back as JSON (a malformed document must not break later snapshots). Each
// input runs inside a savepoint that is rolled back.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "db/asset_store.h"
#include "db/sql.h"
#include "fuzz_library.h"

namespace {

using namespace vantrel;

struct Library : fuzzing::FuzzLibrary {
  Library() : FuzzLibrary("save-asset") {
    // One stored asset of the same work, so that merges run too.
    nlohmann::json stored = {{"id", "stored"},          {"collectionId", "c1"},
                             {"platform", "douyin"},     {"workId", "1"},
                             {"isPublicWork", true},     {"contentType", "video"},
                             {"sourceScene", "search"},  {"captureLayer", "L2_DOM_FALLBACK"},
                             {"tags", {"a"}}};
    if (!db::save_asset(conn.get(), stored)) abort();
  }
};

Library& library() {
  static Library lib;
  return lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  sqlite3* conn = library().conn.get();
  if (!db::execute(conn, "SAVEPOINT fuzz")) abort();
  auto saved = db::save_asset(conn, *doc);
  if (saved) {
    auto docs = db::query_json_list(conn, "SELECT doc FROM asset_documents");
    if (!docs) abort();
  }
  if (!db::execute(conn, "ROLLBACK TO fuzz") || !db::execute(conn, "RELEASE fuzz")) abort();
  return 0;
}
