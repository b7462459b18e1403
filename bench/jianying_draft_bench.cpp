// Writing a JianYing draft with a 1 GiB original, beside `cp` of the same
// file on the same disk, and the longest wait for the database lock that a
// second thread sees while the draft is written (the counter lock_wait_ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/uuid.h"
#include "jianying/draft_folder.h"
#include "support/app_state_db.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;
using nlohmann::json;

// Times write_jianying_draft and the cp command on one 1 GiB file, three iterations each. Both
// benchmarks share a Library that is built on first use, in which the row a1 points at the
// generated original. While a draft is written, a prober thread keeps taking and releasing the
// database lock, and its longest wait becomes a counter. Each iteration deletes its output with
// the clock paused, so the next one starts without it.
constexpr std::size_t ORIGINAL_BYTES = 1ull << 30;

struct Library {
  vantrel::testing::AppStateDb db;
  fs::path original;
  fs::path drafts;

  Library() {
    db.add_asset("a1", "douyin", "w1", "video");
    original = db.cache() / (base::new_uuid_text() + ".mp4");
    std::ofstream out(original, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // 1 GiB >> 20 gives 1024 writes of 1 MiB. Only the first byte differs between chunks, and as a
    // char it repeats every 256 of them.
    for (std::size_t i = 0; i < ORIGINAL_BYTES >> 20; ++i) {
      chunk[0] = char(i);
      out.write(chunk.data(), std::streamsize(chunk.size()));
    }
    out.close();
    db.exec("UPDATE assets SET media_local_path=? WHERE id='a1'", original.string());
    drafts = db.root() / "drafts";
    fs::create_directories(drafts);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_WriteDraft1GiB(benchmark::State& state) {
  Library& lib = library();
  json args = {{"folderName", "bench"},
               {"contentJson", R"({"materials":{"videos":[{"id":"m"}]},"tracks":[]})"},
               {"metaJson", "{}"},
               {"assetId", "a1"}};
  double worst_wait_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    double wait_ms = 0;
    std::thread prober([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        { auto guard = db::lock_database(lib.db.state()); }
        auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        wait_ms = std::max(wait_ms, waited);
        // The sleep keeps the prober from competing for the lock without a break. A hold that
        // starts and ends within it goes unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto reply = jianying::write_jianying_draft(lib.db.state(), lib.drafts, args);
    done = true;
    // wait_ms is a plain double that the prober writes, so it may be read only after this join.
    prober.join();
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    worst_wait_ms = std::max(worst_wait_ms, wait_ms);
    state.PauseTiming();
    fs::remove_all(lib.drafts / "bench");
    state.ResumeTiming();
  }
  state.counters["lock_wait_ms"] = worst_wait_ms;
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ORIGINAL_BYTES));
}
BENCHMARK(BM_WriteDraft1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CpBaseline1GiB(benchmark::State& state) {
  Library& lib = library();
  fs::path target = lib.drafts / "cp-copy.mp4";
  std::string command = "cp '" + lib.original.string() + "' '" + target.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ORIGINAL_BYTES));
}
// cp runs in a child process, whose work this process's CPU time would miss, so wall time is what
// counts.
BENCHMARK(BM_CpBaseline1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
