// A real library database for the fuzz targets that need one: made once per
// process in a fresh folder under the temporary directory (TMPDIR, which the
// fuzz script points at a memory file system), started as the program starts
// it, and removed when the process ends. Any failure aborts: a target without
// its library has nothing to fuzz.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "db/migrate.h"
#include "db/open.h"
#include "db/state.h"

namespace vantrel::fuzzing {

struct FuzzLibrary {
  std::filesystem::path dir;
  db::Connection conn;

  explicit FuzzLibrary(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("vantrel-fuzz-" + name + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = db::open_database(dir / "vantrel.sqlite3");
    if (!opened || !db::init_database(opened->get(), dir / "media")) std::abort();
    conn = std::move(*opened);
  }
  ~FuzzLibrary() {
    conn = db::Connection();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  FuzzLibrary(const FuzzLibrary&) = delete;
  FuzzLibrary& operator=(const FuzzLibrary&) = delete;
};

}  // namespace vantrel::fuzzing
