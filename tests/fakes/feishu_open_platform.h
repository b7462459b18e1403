// A loopback stand-in for the Feishu open platform and GitHub's release feed:
// a LoopbackHttpsServer (certificate made at test time) whose routes answer
// from a script the test sets and record every request. Reached by code only:
// the transport names the test CA and resolves the test host to 127.0.0.1.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_https.h"
#include "feishu/http_client.h"

namespace vantrel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as sent, without the server's own notes
  std::string body;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Sent in pieces with a pause between them (a slow body).
  int slow_pieces = 0;
  std::chrono::milliseconds pause{0};
};

class FakeOpenPlatform {
 public:
  static constexpr const char* HOST = "open.feishu.test";

  FakeOpenPlatform() : pki_({HOST}), server_(pki_) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.routes().Get(".*", handle);
    server_.routes().Post(".*", handle);
    server_.routes().Put(".*", handle);
    server_.start();
  }

  // The answer for METHOD + " " + path; unscripted requests get 500 "{}".
  void script(const std::string& method_and_path, std::function<ScriptedAnswer(const RecordedRequest&)> answer) {
    std::lock_guard lock(mutex_);
    scripts_[method_and_path] = std::move(answer);
  }
  void script(const std::string& method_and_path, ScriptedAnswer fixed) {
    script(method_and_path, [fixed](const RecordedRequest&) { return fixed; });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string origin() const { return std::string("https://") + HOST + ":" + std::to_string(server_.port()); }
  feishu::HttpTransport transport() const {
    feishu::HttpTransport t;
    t.ca_file = pki_.ca();
    t.resolve = {std::string(HOST) + ":" + std::to_string(server_.port()) + ":127.0.0.1"};
    return t;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace(name, value);
    }
    std::function<ScriptedAnswer(const RecordedRequest&)> script;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      auto it = scripts_.find(req.method + " " + req.path);
      if (it != scripts_.end()) script = it->second;
    }
    ScriptedAnswer a = script ? script(recorded) : ScriptedAnswer{500, "{}"};
    res.status = a.status;
    if (a.slow_pieces > 0) {
      auto body = std::make_shared<std::string>(a.body);
      const int pieces = a.slow_pieces;
      const auto pause = a.pause;
      res.set_chunked_content_provider(a.content_type, [body, pieces, pause, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
        if (sent == pieces) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(pause);
        const std::size_t size = body->size() / static_cast<std::size_t>(pieces);
        sink.write(body->data() + sent * size, size);
        ++sent;
        return true;
      });
      return;
    }
    if (a.status == 302) res.set_header("Location", "https://elsewhere.example/");
    if (!a.body.empty() || a.status != 204) res.set_content(a.body, a.content_type);
  }

  TestPki pki_;
  LoopbackHttpsServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::function<ScriptedAnswer(const RecordedRequest&)>> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace vantrel::testing
