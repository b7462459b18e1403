// read_media of a 50 MiB managed file on the back-end side: the task (lock,
// managed-file check, read), the command router's reply (the task plus the
// copy into the reply body), against reading the same file directly. The
// window's own transport to the page is measured by bench/window_bench.mjs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "db/migrate.h"
#include "db/open.h"
#include "db/managed_files.h"
#include "db/state.h"
#include "main/command_layer.h"

namespace {

// Times three ways of getting the same 50 MiB file into memory: read_media_task alone, the task
// followed by a copy into a string, and bare open and read calls. They share one Library, created
// on first use and deleted at exit, which holds a temporary folder with a database and the file.
// The gap between the first two is the price of the copy, and the gap to the third is what the
// task adds to the read.
constexpr std::size_t kFileBytes = 50u * 1024 * 1024;

struct Library {
  std::filesystem::path root;
  std::unique_ptr<vantrel::db::AppState> state;
  std::filesystem::path file;

  Library() {
    // The process id in the name keeps two runs at the same time out of each other's folder.
    root = std::filesystem::temp_directory_path() / ("vantrel-bench-read-media-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    auto conn = vantrel::db::open_database(root / "vantrel.sqlite3");
    if (!conn || !vantrel::db::init_database(conn->get(), root / "media")) std::abort();
    // conn gives up its connection here, so init_database has to come before this line.
    state.reset(new vantrel::db::AppState{"ffmpeg", vantrel::db::Database(std::move(*conn)), 0});
    // The path is made under the same media folder that init_database was given, so that the task
    // can accept the file as a managed one.
    file = vantrel::db::new_managed_file_path(root / "media", "mp4").value();
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20, 7);
    // Writes 50 chunks of 1 MiB. The division drops any remainder, so a size that is not a whole
    // number of MiB would leave the file short and fail the size check in BM_ReadMediaTask.
    for (std::size_t i = 0; i < kFileBytes / chunk.size(); ++i) out.write(chunk.data(), chunk.size());
  }
  ~Library() { std::filesystem::remove_all(root); }
};

Library& library() {
  static Library instance;
  return instance;
}

void BM_ReadMediaTask(benchmark::State& bench) {
  Library& lib = library();
  for (auto _ : bench) {
    auto bytes = vantrel::main::read_media_task(*lib.state, lib.file.string());
    if (!bytes || bytes->size() != kFileBytes) bench.SkipWithError("read_media_task failed");
    benchmark::DoNotOptimize(bytes);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadMediaTask)->Unit(benchmark::kMillisecond);

void BM_ReadMediaReplyBody(benchmark::State& bench) {
  Library& lib = library();
  for (auto _ : bench) {
    auto bytes = vantrel::main::read_media_task(*lib.state, lib.file.string());
    std::string body(bytes->begin(), bytes->end());  // what the router hands to the window
    benchmark::DoNotOptimize(body);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kFileBytes));
}
BENCHMARK(BM_ReadMediaReplyBody)->Unit(benchmark::kMillisecond);

void BM_DirectRead(benchmark::State& bench) {
  Library& lib = library();
  for (auto _ : bench) {
    // Allocated and zero-filled inside the loop, so that cost is part of the measured time.
    std::vector<std::uint8_t> bytes(kFileBytes);
    int fd = ::open(lib.file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // read may return fewer bytes than asked, so the loop goes on from done; 0 or an error ends
      // it.
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kFileBytes));
}
BENCHMARK(BM_DirectRead)->Unit(benchmark::kMillisecond);

}  // namespace
