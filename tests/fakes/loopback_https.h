// A loopback HTTPS server for download tests, standing in for the platforms'
// media content hosts: a certificate authority and a server certificate are
// made at test time with the openssl tool (once per test process), and the
// server listens on 127.0.0.1 at a port the system picks. Clients reach it
// only through a connect override; nothing here ever talks to another
// address. Header-only; the test target links Debian's cpp-httplib library,
// whose build flags the defines below repeat (they change the classes).
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

// A CA and one server certificate for every name in `names` (and their
// sub-domains), in a temporary folder.
class TestPki {
 public:
  explicit TestPki(const std::vector<std::string>& names) {
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) san += ",";
      san += "DNS:" + names[i] + ",DNS:*." + names[i];
    }
    write_file(dir_ / "leaf.ext", san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string d = dir_.path().string();
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Vantrel Test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/leaf.key",
         "-out", d + "/leaf.csr", "-subj", "/CN=" + names.front()});
    run({"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial",
         "-out", d + "/leaf.pem", "-days", "2", "-extfile", d + "/leaf.ext"});
  }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::filesystem::path cert() const { return dir_ / "leaf.pem"; }
  std::filesystem::path key() const { return dir_ / "leaf.key"; }

 private:
  static void run(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    auto r = platform::run_process("/usr/bin/openssl", args, options);
    if (!r || !r->succeeded()) {
      throw std::runtime_error("openssl failed: " + (r ? r->stderr_text : r.error().chain()));
    }
  }
  TempDir dir_;
};

class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const TestPki& pki) : server_(pki.cert().c_str(), pki.key().c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackHttpsServer() { stop(); }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  httplib::SSLServer& routes() { return server_; }

  // Binds 127.0.0.1 on a free port and serves on a thread.
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  int requests() const { return requests_.load(); }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace vantrel::testing
