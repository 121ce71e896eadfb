/*
 * Runs a small HTTP server on one background thread so that a test can inspect what a client sent.
 * The constructor opens the listening socket and starts serve, which accepts one connection at a
 * time and hands it to handle. That reads a single request, appends it to requests_ under mu_ and
 * then sends the canned reply. The test's own thread looks at the list through Requests and
 * WaitFor, which take the same mutex.
 */
#include "loopback_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cctype>

namespace kivo::agent::testing {

LoopbackRecorder::LoopbackRecorder(int status) : status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, so parallel tests do not collide; getsockname below
  // reads back which one it was.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve uses listen_fd_ at once. Clients can already connect, since the
  // socket is listening.
  thread_ = std::thread([this] { serve(); });
}

LoopbackRecorder::~LoopbackRecorder() {
  // The join must come before the close, or serve could poll a closed descriptor. An idle thread
  // notices stop_ within one 50 ms poll; one inside handle first finishes its request.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<RecordedRequest> LoopbackRecorder::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

bool LoopbackRecorder::WaitFor(size_t n, int millis) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(mu_);
      if (requests_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void LoopbackRecorder::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void LoopbackRecorder::handle(int fd) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t want = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  RecordedRequest req;
  for (;;) {
    // The 4 is the length of the blank line's "\r\n\r\n". With header_end 60 and Content-Length 5
    // the request is complete at 69 bytes; without that header want stays 0.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
    if (std::chrono::steady_clock::now() > until) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, header_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
      req.method = first.substr(0, sp1);
      req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          req.headers[name] = value;
        }
        pos = e + 2;
      }
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    }
  }
  req.body = data.substr(header_end + 4, want);
  {
    std::lock_guard lk(mu_);
    // Stored before the reply goes out, so a client that has its answer will find its request in
    // the list.
    requests_.push_back(req);
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  (void)::write(fd, reply.data(), reply.size());
}

}  // namespace kivo::agent::testing
