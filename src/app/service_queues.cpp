/*
 * Lets one thread sleep until a stop request, a signal or the server's end arrives. Put stores an
 * int and writes one byte to a pipe; WaitForFirst polls the three read ends and calls Take on the
 * one it picks. SignalDelivery routes SIGINT and SIGTERM into its queue, which must outlive it.
 */
#include "app/service_queues.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace kivo::app {
namespace {

// The queue the handler writes to; set while a SignalDelivery lives.
std::atomic<OneEntryQueue*> g_signal_queue{nullptr};

void OnSignal(int signo) {
  // The write inside Put may change errno under the interrupted code.
  const int saved = errno;
  if (OneEntryQueue* q = g_signal_queue.load()) q->Put(signo);
  errno = saved;
}

}  // namespace

OneEntryQueue::OneEntryQueue() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

OneEntryQueue::~OneEntryQueue() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool OneEntryQueue::Put(int value) {
  if (write_fd_ < 0 || full_.exchange(true)) return false;
  // Stored before the byte is written, so a reader woken by the pipe finds the value in place.
  value_.store(value);
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(write_fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

int OneEntryQueue::Take() {
  char byte;
  while (::read(read_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
  return value_.load();
}

SignalDelivery::SignalDelivery(OneEntryQueue& queue) {
  g_signal_queue.store(&queue);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

SignalDelivery::~SignalDelivery() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  // Cleared after the old handlers are back, so a signal arriving in between still finds its
  // queue.
  g_signal_queue.store(nullptr);
}

std::string SignalName(int signo) {
  if (signo == SIGINT) return "interrupt";
  if (signo == SIGTERM) return "terminated";
  return "signal " + std::to_string(signo);
}

Wake WaitForFirst(OneEntryQueue& stop, OneEntryQueue& signal, OneEntryQueue& serve) {
  while (true) {
    pollfd fds[3] = {{stop.read_fd(), POLLIN, 0}, {signal.read_fd(), POLLIN, 0}, {serve.read_fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) continue;  // EINTR: a handler ran; its byte is in the pipe
    // Checked first: when a stop request and a signal are both pending, the signal is reported.
    if (fds[1].revents) return {Woken::Signal, signal.Take()};
    if (fds[0].revents) return {Woken::Stop, stop.Take()};
    if (fds[2].revents) return {Woken::ServeEnded, serve.Take()};
  }
}

}  // namespace kivo::app
