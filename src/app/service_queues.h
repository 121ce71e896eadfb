#pragma once
// The three queues the service's main thread waits on once it serves: a stop
// request from the control route, SIGINT or SIGTERM, and the end of the HTTP
// server. Each holds one entry and is written without blocking the writer; a
// second entry while one is pending is dropped.

#include <atomic>
#include <csignal>
#include <string>

#include "common/error.h"

namespace kivo::app {

// A pipe that carries one pending value, so a poll can wait on several queues
// and a signal handler can write one (Put is async-signal-safe).
class OneEntryQueue {
 public:
  OneEntryQueue();
  ~OneEntryQueue();
  OneEntryQueue(const OneEntryQueue&) = delete;
  OneEntryQueue& operator=(const OneEntryQueue&) = delete;

  bool ok() const { return read_fd_ >= 0; }
  // False, dropping value, when an entry is pending already or was taken.
  bool Put(int value);
  int read_fd() const { return read_fd_; }
  // The pending value; call after read_fd polled readable.
  int Take();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> full_{false};
  std::atomic<int> value_{0};
};

// Delivers SIGINT and SIGTERM into a queue while it lives; the signals' earlier
// handling comes back when it ends. One at a time per process.
class SignalDelivery {
 public:
  explicit SignalDelivery(OneEntryQueue& queue);
  ~SignalDelivery();
  SignalDelivery(const SignalDelivery&) = delete;
  SignalDelivery& operator=(const SignalDelivery&) = delete;

 private:
  struct sigaction old_int_{};
  struct sigaction old_term_{};
};

// "interrupt", "terminated", or the number.
std::string SignalName(int signo);

enum class Woken { Stop, Signal, ServeEnded };

struct Wake {
  Woken by;
  int value;  // the signal number for Woken::Signal
};

// Blocks until one of the queues holds an entry and takes it.
Wake WaitForFirst(OneEntryQueue& stop, OneEntryQueue& signal, OneEntryQueue& serve);

}  // namespace kivo::app
