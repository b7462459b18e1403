// applyCapture on arbitrary argument objects, against a real library that
// holds one stored capture: never crashes or throws, and a success always
// either deleted the capture (retry false) or left it (retry true). Each
// input runs inside a savepoint that is rolled back, so every input meets
// the same library.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "db/sql.h"
#include "fuzz_library.h"
#include "library/capture_apply.h"

namespace {

using namespace vantrel;

// The library lives for the process, with one stored capture.
struct Library : fuzzing::FuzzLibrary {
  Library() : FuzzLibrary("capture") {
    if (!db::execute(conn.get(), "INSERT INTO captures VALUES('cap-1','{\"platform\":\"douyin\"}')")) {
      std::abort();
    }
  }
};

Library& fuzz_library() {
  static Library lib;
  return lib;
}

std::int64_t captures(sqlite3* conn) {
  auto n = db::query_one(conn, "SELECT COUNT(*) FROM captures", [](const db::Statement& s) { return s.column_int64(0); });
  if (!n) std::abort();
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), 64);
  if (!args) return 0;
  sqlite3* conn = fuzz_library().conn.get();
  if (!db::execute(conn, "SAVEPOINT fuzz")) std::abort();
  auto reply = vantrel::library::apply_capture(conn, *args);
  if (reply) {
    const auto* retry = base::arg_member(*reply, "retry");
    if (retry == nullptr || !retry->is_boolean()) std::abort();
    if (captures(conn) != (retry->get<bool>() ? 1 : 0)) std::abort();
  }
  if (!db::execute(conn, "ROLLBACK TO fuzz") || !db::execute(conn, "RELEASE fuzz")) std::abort();
  return 0;
}
