#pragma once
// A renderer for benchmarks of many agent sessions, where a browser each would
// be what is measured: a headless viewer of one session that keeps the
// session's output as plain lines (the fake agents print plain text, a line at
// a time) and answers every snapshot request with them, as the renderer's
// page answers with its buffer. Enough
// for an agent's start to see its composer and for a round's card to be read;
// not a terminal emulator.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_client.h"

namespace kivo::e2e {

// The lines a stream of terminal output leaves: escape sequences dropped, a
// carriage return going back to the line's start, a line feed starting the
// next line, a backspace stepping back, "erase to the end of the line" cutting
// the line at the cursor.
class PlainScreen {
 public:
  void Write(const std::string& bytes);
  // The lines (at most the latest keep), and the cursor's line among them.
  std::string Text() const;
  int CursorLine() const;

 private:
  void put(char c);
  void escape(char c);

  std::vector<std::string> lines_{std::string()};
  size_t col_ = 0;
  enum class Escape { kNone, kStart, kCSI, kOSC, kOSCEscape } esc_ = Escape::kNone;
  std::string csi_;
  static constexpr size_t kKeep = 2000;
};

class StandInRenderer {
 public:
  // Connects to the session's terminal as a headless viewer (again whenever
  // the connection ends) until destroyed.
  StandInRenderer(uint16_t port, std::string session_id, std::string cookie);
  ~StandInRenderer();
  StandInRenderer(const StandInRenderer&) = delete;
  StandInRenderer& operator=(const StandInRenderer&) = delete;

  // Snapshot requests answered so far.
  int Answered() const { return answered_; }

 private:
  void run();

  const uint16_t port_;
  const std::string id_, cookie_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex mu_;
  std::shared_ptr<WebSocket> ws_;  // the connection being read; guarded by mu_
  std::thread reader_;
};

}  // namespace kivo::e2e
