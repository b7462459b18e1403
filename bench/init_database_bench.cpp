// Start-up cost of the library database: init_database on a library of 10k
// and 100k assets, once with every full-text row present (an ordinary start)
// and once with the whole full-text table empty (the backfill after an
// upgrade that added it). Each run opens a fresh copy of a prepared file, so
// the migration and tidying work is the same in every iteration; the copy is
// not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "db/migrate.h"
#include "db/open.h"
#include "db/sql.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void check(const Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain());
}

// A library of `assets` works in 20 collections, each asset with a title,
// a description, one media file and its full-text row; written once per
// size and kept for the life of the process.
const fs::path& template_file(int assets, bool with_fts) {
  // The prepared files are removed when the program ends.
  struct Dir {
    fs::path path = make_temp_dir();
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static std::map<std::pair<int, bool>, fs::path> files;
  static const Dir temp;
  const fs::path& dir = temp.path;
  auto key = std::make_pair(assets, with_fts);
  if (auto it = files.find(key); it != files.end()) return it->second;

  const fs::path root = dir / ("lib-" + std::to_string(assets) + (with_fts ? "-fts" : "-nofts"));
  {
    auto conn = db::open_database(root / db::DATABASE_FILE_NAME);
    if (!conn) throw std::runtime_error(conn.error().message());
    sqlite3* c = conn->get();
    check(db::init_database(c, root / "media"), "init");
    const std::string fill = R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < 19)
INSERT INTO collections(id,name,platform,created_at,updated_at)
SELECT 'col-'||i, '收藏夹 '||i, 'douyin', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ?1)
INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,author_name,
                   title,desc_text,tags_json,likes,media_candidates_json,created_at,updated_at)
SELECT printf('%08d-0000-4000-8000-000000000000', i), 'col-'||(i%20), 'douyin', CAST(7000000000+i AS TEXT),
       'video', 'search', 'L1_PASSIVE_INTERCEPT', 'https://www.douyin.com/video/'||(7000000000+i), '作者'||(i%500),
       '春天的第'||i||'个视频：城市夜景与街头美食', '今天带大家去看看这座城市最有烟火气的地方，第'||i||'期，记得点赞收藏',
       '["美食","旅行","城市"]', i*3, '[{"index":0,"url":"https://example.invalid/v.mp4"}]',
       '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'
FROM n;
INSERT INTO media(platform,work_id,idx,path)
SELECT platform, work_id, 0, '/cache/'||id||'.mp4' FROM assets;
COMMIT;
)sql";
    // The script has one parameter; bind it by substituting the number.
    std::string sql = fill;
    sql.replace(sql.find("?1"), 2, std::to_string(assets));
    check(db::execute_script(c, sql), "fill");
    // Full-text rows as the asset store writes them.
    check(db::execute_script(c, "DELETE FROM assets_fts"), "clear fts");
    if (with_fts) {
      check(db::execute_script(c, "INSERT INTO assets_fts(asset_id,title,desc_text,transcript_text,ocr_text) "
                                  "SELECT id,title,desc_text,'','' FROM assets"),
            "fts");
    }
    check(db::execute_script(c, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  return files.emplace(key, root).first->second;
}

void BM_InitDatabase(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  const bool with_fts = state.range(1) != 0;
  const fs::path& source = template_file(assets, with_fts);
  const fs::path work = make_temp_dir();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(work / "root");
    fs::create_directories(work / "root");
    fs::copy_file(source / db::DATABASE_FILE_NAME, work / "root" / db::DATABASE_FILE_NAME);
    fs::create_directories(work / "root" / "media");
    state.ResumeTiming();

    auto conn = db::open_database(work / "root" / db::DATABASE_FILE_NAME);
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    auto r = db::init_database(conn->get(), work / "root" / "media");
    if (!r) {
      state.SkipWithError(r.error().chain().c_str());
      break;
    }
  }
  fs::remove_all(work);
  state.counters["assets"] = assets;
}

BENCHMARK(BM_InitDatabase)
    ->ArgNames({"assets", "fts"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
