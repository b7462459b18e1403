// A realistic library for the core operation benchmarks: N captured works
// with Chinese titles and descriptions, one transcript version of 20 timed
// segments each (about 500 characters), OCR blocks on every fourth asset, a
// managed media file for every other asset, and a few jobs, drafts, personas,
// glossary entries and pending captures. Words are drawn from a synthetic
// vocabulary of 4000 two- and three-character words with a Zipf distribution,
// so a query word is common or rare as in real speech.
//
// Building 100k assets takes a while, so each library is kept in
// $VANTREL_BENCH_DIR (default: <temp>/vantrel-bench-core) and reused by later
// runs; delete the folder to rebuild. Header-only, for bench/ only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/uuid.h"
#include "db/asset_store.h"
#include "db/settings.h"
#include "db/sql.h"
#include "db/state.h"
#include "support/open_library.h"

namespace vantrel::bench {

// Decoded to code points so that an index picks a whole character and not one byte of it. A
// character that occurs more than once in the text, such as 理, is drawn more often.
inline const std::u32string& common_chars() {
  static const std::u32string chars = [] {
    const std::string text =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面"
        "而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性"
        "好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第"
        "向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管"
        "特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处"
        "理世车春风景城市美食探店旅游视频直播带货粉丝点赞收藏评论分享拍摄剪辑镜头灯光音乐字幕话题热门推荐创作者品牌";
    auto decoded = base::decode_utf8(text);
    if (!decoded) throw std::runtime_error("vocabulary text");
    return *decoded;
  }();
  return chars;
}

// The vocabulary, most frequent first.
inline const std::vector<std::string>& vocabulary() {
  // The fixed seed gives the same words in each run with the same standard library. Libraries kept
  // on disk depend on this: with another seed or another text above, newly drawn query words would
  // no longer match the stored ones.
  static const std::vector<std::string> words = [] {
    std::mt19937_64 rng(20240506);
    const std::u32string& chars = common_chars();
    std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
    std::vector<std::string> out;
    while (out.size() < 4000) {
      // Ranks 0, 3, 6 and so on get three characters, the others two. Repeated words are not
      // filtered out, so two ranks may hold the same word.
      const int len = (out.size() % 3 == 0) ? 3 : 2;
      std::u32string w;
      for (int i = 0; i < len; ++i) w += chars[pick(rng)];
      out.push_back(base::encode_utf8(w));
    }
    return out;
  }();
  return words;
}

// Draws word ranks with probability proportional to 1/(rank+1).
class ZipfWords {
 public:
  // Stores running sums of the weights: 1, 1.5, 1.833 and so on, up to about 8.87 for 4000 words.
  // The most frequent word is therefore drawn about 11% of the time.
  explicit ZipfWords(std::uint64_t seed) : rng_(seed) {
    double total = 0;
    for (std::size_t r = 0; r < vocabulary().size(); ++r) {
      total += 1.0 / static_cast<double>(r + 1);
      cumulative_.push_back(total);
    }
  }
  // Picks a point below the total and takes the first running sum that reaches it: x = 1.2 passes
  // 1 and stops at 1.5, which is rank 1. The reference points into the static vocabulary and stays
  // valid.
  const std::string& next() {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    const double x = u(rng_);
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), x);
    return vocabulary()[static_cast<std::size_t>(it - cumulative_.begin())];
  }
  // Words are joined without spaces, as in Chinese text; sentence(10) has 20 to 30 characters.
  std::string sentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += next();
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<double> cumulative_;
};

// Ids, platform and numbers follow from n alone, while title and description come from the next
// draws of words. The same n thus gives the same work with new text, which the merge benchmarks
// use. For n = 1234: asset-1001234, work 7000001234, collection c34, author u234, platform douyin.
inline nlohmann::json bench_asset_doc(std::int64_t n, ZipfWords& words) {
  const std::string work = std::to_string(7000000000 + n);
  return {{"id", "asset-" + std::to_string(1000000 + n)},
          {"collectionId", "c" + std::to_string(n % 40)},
          {"collectionName", "合集 " + std::to_string(n % 40)},
          {"platform", n % 3 == 0 ? "xiaohongshu" : "douyin"},
          {"workId", work},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "search"},
          {"captureLayer", "L1_PASSIVE_INTERCEPT"},
          {"url", "https://www.douyin.com/video/" + work},
          {"authorId", "u" + std::to_string(n % 500)},
          {"authorName", "作者" + std::to_string(n % 500)},
          {"title", words.sentence(8)},
          {"descText", words.sentence(30) + " #旅行 #美食 vlog"},
          {"tags", {"旅行", "美食", "vlog"}},
          {"coverUrl", "https://p3.example/cover/" + work + ".jpeg"},
          {"publishedAt", "2024-05-06T07:08:09+08:00"},
          {"durationMs", 31000 + n % 90000},
          {"metrics",
           {{"likes", 1000 + n}, {"comments", 50}, {"collects", 300}, {"shares", 20}, {"authorFans", 100000},
            {"likeToFansRatio", 0.01}, {"collectToLikeRatio", 0.3}}},
          {"mediaCandidates",
           {{{"index", 0}, {"url", "https://v.example/" + work + ".mp4"}, {"width", 1080}, {"height", 1920}}}}};
}

struct CoreLibrary {
  std::filesystem::path folder;
  std::filesystem::path cache;
  db::Connection conn;
  std::int64_t size = 0;
};

inline std::filesystem::path bench_root() {
  if (const char* dir = std::getenv("VANTREL_BENCH_DIR")) return dir;
  return std::filesystem::temp_directory_path() / "vantrel-bench-core";
}

// Expects a freshly opened library with no transaction under way, and throws on the first failed
// statement. Seeding with the size gives a rebuilt library of that size the same texts; the UUIDs
// differ.
inline void fill_library(sqlite3* conn, const std::filesystem::path& cache, std::int64_t size) {
  ZipfWords words(static_cast<std::uint64_t>(size));
  auto check = [](const auto& r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain());
  };
  check(db::execute(conn, "BEGIN"), "begin");
  for (std::int64_t n = 0; n < size; ++n) {
    const nlohmann::json doc = bench_asset_doc(n, words);
    auto id = db::save_asset(conn, doc);
    check(id, "save_asset");
    const std::string version = base::new_uuid_text();
    // Collects the segments in order, so the version's full text is exactly their concatenation.
    std::string full_text;
    std::vector<std::string> segments;
    for (int s = 0; s < 20; ++s) {
      segments.push_back(words.sentence(10));
      full_text += segments.back();
    }
    check(db::execute(conn,
                      "INSERT INTO transcript_versions VALUES(?,?,1,NULL,'machine_raw','asr',?,"
                      "'2024-05-06T07:08:09+00:00')",
                      version, *id, full_text),
          "version");
    // Segment 3 runs from 4500 to 5900 ms, leaving a gap of 100 ms before the next. The last one
    // ends at 29900 ms, within the shortest duration of 31000 ms.
    for (int s = 0; s < 20; ++s) {
      check(db::execute(conn, "INSERT INTO asset_segments VALUES(?,?,?,?,?,?,NULL,?)", base::new_uuid_text(), version,
                        *id, s, s * 1500, s * 1500 + 1400, segments[static_cast<std::size_t>(s)]),
            "segment");
    }
    if (n % 4 == 0) {
      for (int f = 0; f < 3; ++f) {
        check(db::execute(conn,
                          "INSERT INTO asset_ocr_blocks VALUES(?,?,?,?,'',?,'2024-05-06T07:08:09+00:00')",
                          base::new_uuid_text(), *id, f, f * 5000, words.sentence(8)),
              "ocr");
      }
    }
    // Has to follow the transcript and OCR inserts: those are plain SQL, and this call gets just
    // the asset id to refresh the full-text row from.
    check(db::refresh_asset_fts(conn, *id), "fts");
    if (n % 2 == 0) {
      const auto file = cache / (base::new_uuid_text() + ".mp4");
      // The temporary stream closes at the end of the statement, so the one-byte file exists
      // before its row is inserted.
      std::ofstream(file) << "x";
      check(db::execute(conn, "INSERT INTO media VALUES(?,?,0,?)", doc["platform"].get<std::string>(),
                        doc["workId"].get<std::string>(), file.string()),
            "media");
    }
    if (n % 10 == 0) {
      check(db::execute(conn,
                        "INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
                        "VALUES(?,?,'asr_cloud',?,'completed','t','t')",
                        base::new_uuid_text(), *id, base::new_uuid_text()),
            "job");
    }
    // Commits after n = 999, 1999 and so on, which bounds the size of a transaction. A new one is
    // opened at once, so the rows after the loop are also inside a transaction.
    if (n % 1000 == 999) {
      check(db::execute(conn, "COMMIT"), "commit");
      check(db::execute(conn, "BEGIN"), "begin");
    }
  }
  for (int i = 0; i < 50; ++i) {
    check(db::execute(conn,
                      "INSERT INTO publish_drafts(id,asset_id,platform,title,body,created_at,updated_at) "
                      "VALUES(?,NULL,'douyin',?,?,'t','t')",
                      base::new_uuid_text(), words.sentence(5), words.sentence(60)),
          "draft");
    check(db::execute(conn, "INSERT INTO glossary_terms VALUES(?,NULL,?,?,'t')", base::new_uuid_text(),
                      nlohmann::json::array({words.next()}).dump(), words.next()),
          "glossary");
  }
  for (int i = 0; i < 5; ++i) {
    check(db::execute(conn, "INSERT INTO brand_personas VALUES(?,?,?,'t')", base::new_uuid_text(), "人设",
                      nlohmann::json{{"name", "人设"}, {"tone", words.sentence(6)}}.dump()),
          "persona");
    check(db::execute(conn, "INSERT INTO captures VALUES(?,?)", base::new_uuid_text(),
                      nlohmann::json{{"platform", "douyin"}, {"items", nlohmann::json::array({1, 2, 3})}}.dump()),
          "capture");
  }
  // Written in the last transaction, so the marker is stored together with the final rows or not
  // at all. An interrupted build can leave committed batches behind, but without the marker
  // core_library rebuilds it.
  check(db::execute(conn, "INSERT INTO settings VALUES('bench_complete','1')"), "marker");
  check(db::execute(conn, "COMMIT"), "commit");
}

// The library of `size` assets, built on first use and kept on disk.
inline CoreLibrary& core_library(std::int64_t size) {
  // The map holds pointers, so a returned reference stays valid when other sizes are added.
  // Callers of one size share one connection, and what they commit stays in the kept folder for
  // later runs.
  static std::map<std::int64_t, std::unique_ptr<CoreLibrary>> libraries;
  auto& slot = libraries[size];
  if (slot) return *slot;
  auto lib = std::make_unique<CoreLibrary>();
  lib->size = size;
  lib->folder = bench_root() / ("library-" + std::to_string(size));
  lib->cache = lib->folder / "media";
  auto open = [&] { return testing::open_library(lib->folder / "vantrel.sqlite3", lib->cache); };
  lib->conn = open();
  auto done = db::get_setting(lib->conn.get(), "bench_complete");
  // A failed read of the setting counts as an unfinished library, just like a missing marker.
  if (!done || !*done) {
    // Replacing the connection closes the database before its files are deleted; an open one would
    // go on using the removed files.
    lib->conn = db::Connection();
    std::filesystem::remove_all(lib->folder);
    lib->conn = open();
    // Resolved before filling because fill_library stores full media paths in the rows. canonical
    // needs an existing folder, so it comes after open.
    lib->cache = std::filesystem::canonical(lib->cache);
    fill_library(lib->conn.get(), lib->cache, size);
  }
  lib->cache = std::filesystem::canonical(lib->cache);
  // Set last: if the build throws, the slot stays empty and the next call tries again.
  slot = std::move(lib);
  return *slot;
}

}  // namespace vantrel::bench
