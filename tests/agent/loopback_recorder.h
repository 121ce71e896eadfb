#pragma once
// An HTTP server on 127.0.0.1 that records every request it gets (method,
// path, headers, body bytes) and answers each with a fixed status.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::agent::testing {

struct RecordedRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackRecorder {
 public:
  explicit LoopbackRecorder(int status = 200);
  ~LoopbackRecorder();
  LoopbackRecorder(const LoopbackRecorder&) = delete;
  LoopbackRecorder& operator=(const LoopbackRecorder&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests();
  // Waits up to the limit for the n-th request.
  bool WaitFor(size_t n, int millis);

 private:
  void serve();
  void handle(int fd);
  int status_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace kivo::agent::testing
