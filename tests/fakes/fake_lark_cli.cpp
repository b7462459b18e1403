// A stand-in for the Feishu command-line tool `lark-cli`, which cannot exist
// here. Tests copy this executable to where the program looks for the tool
// (as `lark-cli`, or as `node` beside an npm-style layout, in which case the
// first argument is the JavaScript entry and is skipped) and write a scenario
// file `lark-cli.scenario.json` into the same folder:
//
//   {"rules": [{"argv": ["auth", "status"],       // prefix of the arguments
//               "stdout": "...",                  // or "replies": ["...", ...]:
//                                                 //   the n-th match gets the
//                                                 //   n-th (the last repeats)
//               "stdoutBytes": 0,                 // then this many bytes of "a"
//               "stderr": "...", "stderrBytes": 0,
//               "sleepMs": 0,                     // before answering
//               "lingerMs": 0,                    // a child keeps stdout open
//               "exit": 0}],
//    "default": {...}}                            // when no rule matches
//
// Every run appends one JSON line to `lark-cli.log.jsonl` in that folder:
// {"argv": [...], "entry": "...", "noProxy": "1"|null, "stdinEof": bool}.
// Matching counts live in `lark-cli.count.<rule>` files, taken under flock so
// that parallel runs each get their own reply.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put += static_cast<std::size_t>(n);
  }
}

void write_repeated(int fd, std::size_t count) {
  std::string chunk(65536, 'a');
  while (count > 0) {
    std::size_t n = std::min(count, chunk.size());
    write_all(fd, chunk.substr(0, n));
    count -= n;
  }
}

// The count of earlier matches of rule `index`, incremented.
std::size_t next_match(const fs::path& folder, std::size_t index) {
  const fs::path file = folder / ("lark-cli.count." + std::to_string(index));
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  std::size_t count = n > 0 ? std::strtoul(buf, nullptr, 10) : 0;
  std::string next = std::to_string(count + 1);
  ::ftruncate(fd, 0);
  ::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return count;
}

bool stdin_at_eof() {
  char c;
  ssize_t n = ::read(STDIN_FILENO, &c, 1);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = argv[0];
  const fs::path folder = self.parent_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string entry;
  if (self.filename() == "node" && !args.empty()) {
    entry = args.front();
    args.erase(args.begin());
  }

  json line = {{"argv", args}, {"entry", entry}, {"stdinEof", stdin_at_eof()}};
  const char* no_proxy = std::getenv("LARK_CLI_NO_PROXY");
  line["noProxy"] = no_proxy != nullptr ? json(no_proxy) : json(nullptr);
  {
    int fd = ::open((folder / "lark-cli.log.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, line.dump() + "\n");
      ::close(fd);
    }
  }

  json scenario = json::object();
  {
    std::ifstream in(folder / "lark-cli.scenario.json");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      scenario = json::parse(text.str(), nullptr, false);
    }
  }
  json rule = scenario.value("default", json{{"exit", 2}});
  std::size_t rule_index = 0;
  bool matched = false;
  if (scenario.contains("rules")) {
    for (const json& candidate : scenario["rules"]) {
      const json& prefix = candidate["argv"];
      bool ok = prefix.size() <= args.size();
      for (std::size_t i = 0; ok && i < prefix.size(); ++i) ok = prefix[i].get<std::string>() == args[i];
      if (ok) {
        rule = candidate;
        matched = true;
        break;
      }
      ++rule_index;
    }
  }

  if (int ms = rule.value("sleepMs", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));

  std::string out = rule.value("stdout", std::string());
  if (rule.contains("replies") && !rule["replies"].empty()) {
    std::size_t n = matched ? next_match(folder, rule_index) : 0;
    const json& replies = rule["replies"];
    out = replies[std::min(n, replies.size() - 1)].get<std::string>();
  }
  write_all(STDOUT_FILENO, out);
  write_repeated(STDOUT_FILENO, rule.value("stdoutBytes", std::size_t{0}));
  write_all(STDERR_FILENO, rule.value("stderr", std::string()));
  write_repeated(STDERR_FILENO, rule.value("stderrBytes", std::size_t{0}));

  if (int ms = rule.value("lingerMs", 0); ms > 0) {
    // A grandchild that keeps our standard output open after we exit.
    if (::fork() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(0);
    }
  }
  return rule.value("exit", 0);
}
