// What users wait for in the media pipeline, each beside its baseline:
//  - a 200 MiB original from a loopback HTTPS server through the vetted
//    downloader, and the same file fetched by the curl tool;
//  - the `media` operation's audio and frames on a 60 s clip, and the same
//    ffmpeg command lines run directly;
//  - one poller tick over a hot folder of 10 000 files that are all known,
//    and the first scan that hashes them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/sha256.h"
#include "base/uuid.h"
#include "cdn/download.h"
#include "cdn/fetch.h"
#include "db/settings.h"
#include "fakes/loopback_https.h"
#include "hotfolder/hot_folder.h"
#include "media/extract.h"
#include "media/ffmpeg.h"
#include "platform/process.h"
#include "support/app_state_db.h"
#include "support/media_fixtures.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// Times a 200 MiB download against curl, audio and frame extraction against ffmpeg, and first and
// repeated scans of a hot folder. The two download benchmarks share one static fixture and the
// extraction benchmarks another, each built on first use, while the hot-folder benchmarks build
// their own. Extraction outputs are deleted between iterations with the clock paused, so a later
// pass does not find the files of an earlier one.
constexpr std::size_t BIG = 200u << 20;

struct CdnServer {
  // Members are built in the order they are declared, and server is constructed from pki, so pki
  // has to stay above it.
  vantrel::testing::TestPki pki{{"media.test"}};
  vantrel::testing::LoopbackHttpsServer server{pki};
  std::string body;
  vantrel::testing::TempDir out;
  cdn::FetchConfig config;

  CdnServer() : body(BIG, '\0') {
    // An MP4 header so the sniffer accepts the file; the rest is filler.
    const std::string head("\0\0\0\x18" "ftypisom\0\0\2\0isomavc1", 24);
    // head is given its length of 24 because its text begins with NUL bytes, where a plain C
    // string would end. The 0x18 in its fourth byte is the same 24, the size of the MP4 box.
    // Replacing 24 bytes by 24 leaves body at BIG bytes.
    body.replace(0, head.size(), head);
    // Changes one byte in every 4096: offset 24 gets 0, offset 4120 gets 1, and so on, wrapping at
    // 256.
    for (std::size_t i = head.size(); i < body.size(); i += 4096) body[i] = char(i >> 12);
    // The handler keeps this and reads body while it serves, so the object must neither move nor
    // be destroyed while the server runs. The static in cdn_server() sees to that.
    server.routes().Get("/big.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "video/mp4",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Hands over at most 1 MiB a call; httplib asks again with a
                                 // higher offset until the whole length is sent.
                                 return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 20));
                               });
    });
    server.start();
    config.built_in_domains = {"media.test"};
    config.ca_file = pki.ca();
    config.connect_override_for_testing = cdn::ConnectOverride{*cdn::IpAddress::parse("127.0.0.1"), server.port()};
    config.resolver = [](const std::string&) -> Result<std::vector<cdn::IpAddress>> {
      return std::vector<cdn::IpAddress>{*cdn::IpAddress::parse("93.184.216.34")};
    };
  }
};

CdnServer& cdn_server() {
  static CdnServer s;
  return s;
}

void BM_DownloadMediaBody(benchmark::State& state) {
  auto& s = cdn_server();
  const fs::path file = s.out / "body.part";
  for (auto _ : state) {
    auto r = cdn::download_media_body("https://v.media.test/big.mp4", file, cdn::MEDIA_FILE_LIMIT, false, {},
                                      s.config);
    if (!r) state.SkipWithError(r.error().chain().c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BIG));
}
BENCHMARK(BM_DownloadMediaBody)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlTool(benchmark::State& state) {
  auto& s = cdn_server();
  const fs::path file = s.out / "curl.out";
  const std::string port = std::to_string(s.server.port());
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  for (auto _ : state) {
    // --connect-to sends the connection to the loopback port while the URL, and with it the TLS
    // host name, stays v.media.test. --noproxy keeps proxy settings in the environment from
    // rerouting it.
    auto r = platform::run_process("/usr/bin/curl",
                                   {"-sS", "--noproxy", "*", "--cacert", s.pki.ca().string(), "--connect-to",
                                    "v.media.test:443:127.0.0.1:" + port, "-o", file.string(),
                                    "https://v.media.test/big.mp4"},
                                   options);
    if (!r || !r->succeeded()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(BIG));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// --- extraction -----------------------------------------------------------

struct Extraction {
  vantrel::testing::AppStateDb db;
  fs::path original;
  Extraction() {
    original = db.cache() / (base::new_uuid_text() + ".mp4");
    vantrel::testing::make_video(original, 60, true);
    db.add_asset("a1", "douyin", "w1", "video");
    // Matches the 60 s clip made above, in milliseconds.
    db.exec("UPDATE assets SET duration_ms=60000 WHERE id='a1'");
    db.exec("INSERT INTO media VALUES('douyin','w1',0,?)", original.string());
  }
  // Brings the library back to its state before an extraction. Everything in the cache folder but
  // the original goes, so a file added there by other code would be lost too.
  void remove_outputs() {
    for (const auto& e : fs::directory_iterator(db.cache())) {
      if (e.path() != original) fs::remove_all(e.path());
    }
    // The audio file has just been deleted, so the row must not go on naming it.
    db.exec("UPDATE assets SET audio_local_path=NULL");
  }
};

Extraction& extraction() {
  static Extraction e;
  return e;
}

void BM_MediaOp(benchmark::State& state, const char* kind) {
  auto& e = extraction();
  for (auto _ : state) {
    auto r = media::extract_media(e.db.state(), "a1", kind, nullptr);
    if (!r) state.SkipWithError(r.error().chain().c_str());
    // Clean-up is kept off the clock, or deleting files would count as extraction time.
    state.PauseTiming();
    e.remove_outputs();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_MediaOp, audio, "audio")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_MediaOp, frames, "frames")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BareFfmpeg(benchmark::State& state, bool audio) {
  auto& e = extraction();
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.stdout_limit = 0;
  for (auto _ : state) {
    std::vector<std::string> args = media::FFMPEG_FIXED_ARGS;
    if (audio) {
      // The output name ends in .part, from which ffmpeg cannot tell a format, so -f mp3 states
      // it.
      args.insert(args.end(), {"-i", e.original.string(), "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a",
                               "libmp3lame", "-b:a", "32k", "-f", "mp3", (e.db.cache() / "bare.part").string()});
    } else {
      // select keeps the first frame, when prev_selected_t is still NaN, and then each frame at
      // least 7 s after the last one kept. On the 60 s clip that would be about nine, at 0, 7, up
      // to 56 s, but -frames:v stops at 8. The 1:1000 time base with -frame_pts puts milliseconds
      // in the names, such as bare-0.jpg and about bare-7000.jpg. The min() terms keep small
      // pictures from being enlarged.
      args.insert(args.end(),
                  {"-i", e.original.string(), "-vf",
                   "setpts=PTS-STARTPTS,select=isnan(prev_selected_t)+gte(t-prev_selected_t\\,7),scale=min(1280\\,iw):"
                   "min(1280\\,ih):force_original_aspect_ratio=decrease",
                   "-fps_mode", "passthrough", "-enc_time_base", "1:1000", "-frame_pts", "1", "-frames:v", "8",
                   (e.db.cache() / "bare-%d.jpg").string()});
    }
    auto r = platform::run_process("/usr/bin/ffmpeg", args, options);
    if (!r || !r->succeeded()) state.SkipWithError("ffmpeg failed");
    state.PauseTiming();
    e.remove_outputs();
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_BareFfmpeg, audio, true)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareFfmpeg, frames, false)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// --- hot folder -----------------------------------------------------------

constexpr int HOT_FILES = 10000;

struct HotFolder {
  vantrel::testing::AppStateDb db;
  fs::path folder;
  HotFolder() {
    folder = db.root() / "hot";
    fs::create_directories(folder);
    auto guard = db::lock_database(db.state());
    // One transaction around all the inserts avoids a commit for each of the 10 000 rows.
    db::execute(guard->conn(), "BEGIN");
    for (int i = 0; i < HOT_FILES; ++i) {
      const std::string bytes = "clip " + std::to_string(i);
      vantrel::testing::write_file(folder / ("clip" + std::to_string(i) + ".mp4"), bytes);
      // Every file's content is already imported: a scan only remembers it.
      db::execute(guard->conn(), "INSERT INTO hot_folder_imports VALUES(?,'t')", base::sha256_hex(bytes));
    }
    db::execute(guard->conn(), "COMMIT");
    // guard stays in scope until the constructor ends, so it is released by hand before g2 takes
    // the same lock.
    guard->unlock();
    auto g2 = db::lock_database(db.state());
    (void)hotfolder::set_hot_folder(g2->conn(), folder);
  }
};

void BM_HotFolderFirstScan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A library can have only one first scan, so each iteration builds a new one, off the clock.
    auto h = std::make_unique<HotFolder>();
    state.ResumeTiming();
    auto r = hotfolder::scan_hot_folder(h->db.state(), 0);
    // The hash of every file is already in hot_folder_imports, so any result but 0 means the scan
    // did not treat them all as known.
    if (!r || *r != 0) state.SkipWithError("first scan failed");
    state.PauseTiming();
    // Destroyed while the clock is paused, so removing the fixture is not timed.
    h.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HotFolderFirstScan)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_HotFolderTickUnchanged(benchmark::State& state) {
  HotFolder h;
  // This untimed scan meets the files for the first time, which leaves the loop below to time
  // repeated scans only.
  if (auto r = hotfolder::scan_hot_folder(h.db.state(), 0); !r) state.SkipWithError("first scan failed");
  for (auto _ : state) {
    auto r = hotfolder::scan_hot_folder(h.db.state(), hotfolder::HOT_FOLDER_SETTLE_MS);
    if (!r || *r != 0) state.SkipWithError("tick failed");
  }
}
BENCHMARK(BM_HotFolderTickUnchanged)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
