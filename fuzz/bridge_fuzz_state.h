// The state the bridge fuzz targets share: a library database in a fresh
// temporary folder with one paired extension whose token is fixed, so the
// seed corpus can carry requests that pass admission. Made once per process.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "db/migrate.h"
#include "db/open.h"
#include "db/sql.h"
#include "db/state.h"

namespace vantrel::fuzzing {

inline constexpr const char* FUZZ_EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* FUZZ_TOKEN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::uint16_t FUZZ_PORT = 17865;

inline db::AppState& fuzz_state() {
  static db::AppState* state = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path dir(tmpl);
    auto conn = db::open_database(dir / "vantrel.sqlite3");
    if (!conn || !db::init_database(conn->get(), dir / "media")) std::abort();
    if (!db::execute(conn->get(), "INSERT INTO bridge_pairings VALUES(?,?,?,'t','t')", FUZZ_EXTENSION_ID,
                     base::sha256_hex(FUZZ_TOKEN), FUZZ_EXTENSION_ID)) {
      std::abort();
    }
    return new db::AppState{"", db::Database(std::move(*conn)), FUZZ_PORT};
  }();
  return *state;
}

}  // namespace vantrel::fuzzing
