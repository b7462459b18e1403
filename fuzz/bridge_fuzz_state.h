// The state the bridge fuzz targets share: a library database in a fresh
// temporary folder with one paired extension whose token is fixed, so the
// seed corpus can carry requests that pass admission. Made once per process;
// its folder is removed when the process ends.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "base/sha256.h"
#include "db/sql.h"
#include "db/state.h"
#include "fuzz_library.h"

namespace vantrel::fuzzing {

inline constexpr const char* FUZZ_EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr const char* FUZZ_TOKEN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::uint16_t FUZZ_PORT = 17865;

inline db::AppState& fuzz_state() {
  // The folder goes when the process ends; the state itself is never
  // destroyed, since bridge workers of a run may still hold it.
  static FuzzLibrary lib("bridge");
  static db::AppState* state = [] {
    if (!db::execute(lib.conn.get(), "INSERT INTO bridge_pairings VALUES(?,?,?,'t','t')", FUZZ_EXTENSION_ID,
                     base::sha256_hex(FUZZ_TOKEN), FUZZ_EXTENSION_ID)) {
      std::abort();
    }
    return new db::AppState{"", db::Database(std::move(lib.conn)), FUZZ_PORT};
  }();
  return *state;
}

}  // namespace vantrel::fuzzing
