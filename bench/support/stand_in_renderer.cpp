/*
 * Stands in for a session's renderer: a background thread reads the session's WebSocket, feeds the
 * output to a PlainScreen and answers snapshot requests with its text. PlainScreen works byte by
 * byte and keeps its escape state between calls, so a sequence split over two messages is still
 * recognised. The thread starts in the constructor, and the destructor sets stop_, shuts down the
 * current socket and joins. mu_ covers the handover of that socket; the screen belongs to the
 * reading thread alone.
 */
#include "stand_in_renderer.h"

#include <chrono>

#include "common/json.h"
#include "session/snapshot_source.h"

namespace kivo::e2e {

void PlainScreen::Write(const std::string& bytes) {
  for (char c : bytes) {
    if (esc_ != Escape::kNone) {
      escape(c);
    } else {
      put(c);
    }
  }
}

void PlainScreen::put(char c) {
  // lines_ always holds at least one line, so back() is valid. A line feed grows the vector and
  // can leave this reference dangling, so that case must not use it afterwards.
  std::string& line = lines_.back();
  switch (c) {
    case '\x1b':
      esc_ = Escape::kStart;
      return;
    case '\r':
      col_ = 0;
      return;
    case '\n':
      lines_.emplace_back();
      col_ = 0;
      if (lines_.size() > kKeep) lines_.erase(lines_.begin());
      return;
    case '\b':
      if (col_ > 0) --col_;
      return;
    case '\a':
    case '\0':
      return;
    default:
      break;
  }
  // The cast keeps UTF-8 bytes, which are negative in a signed char, from being dropped as control
  // characters. Columns count bytes, so a two-byte character takes two.
  if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return;
  // After a carriage return or backspace new text replaces the old in place: "abc", a return and
  // "X" leave "Xbc".
  if (col_ < line.size()) {
    line[col_] = c;
  } else {
    line.resize(col_, ' ');
    line.push_back(c);
  }
  ++col_;
}

void PlainScreen::escape(char c) {
  switch (esc_) {
    case Escape::kStart:
      if (c == '[') {
        esc_ = Escape::kCSI;
        csi_.clear();
      } else if (c == ']') {
        esc_ = Escape::kOSC;
      } else {
        esc_ = Escape::kNone;  // a two-byte sequence
      }
      return;
    case Escape::kCSI:
      // A byte from 0x40 to 0x7e ends the sequence, and those before it are its parameters: in
      // "1;31m" the m ends it and "1;31" is collected, then ignored.
      if (c >= 0x40 && c <= 0x7e) {
        esc_ = Escape::kNone;
        // Erase in line, from the cursor to the end (no parameter or 0).
        if (c == 'K' && (csi_.empty() || csi_ == "0") && col_ < lines_.back().size()) lines_.back().resize(col_);
      } else {
        csi_.push_back(c);
      }
      return;
    case Escape::kOSC:
      if (c == '\a') esc_ = Escape::kNone;
      // An OSC string ends with BEL or with ESC and a backslash; the extra state swallows the byte
      // after ESC.
      if (c == '\x1b') esc_ = Escape::kOSCEscape;
      return;
    case Escape::kOSCEscape:
      esc_ = Escape::kNone;
      return;
    case Escape::kNone:
      return;
  }
}

std::string PlainScreen::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

// Counted from 0. The cursor is on the last line because no sequence handled here moves it up.
int PlainScreen::CursorLine() const { return static_cast<int>(lines_.size()) - 1; }

StandInRenderer::StandInRenderer(uint16_t port, std::string session_id, std::string cookie)
    : port_(port), id_(std::move(session_id)), cookie_(std::move(cookie)) {
  reader_ = std::thread([this] { run(); });
}

StandInRenderer::~StandInRenderer() {
  stop_ = true;
  {
    std::lock_guard lk(mu_);
    if (ws_) ws_->Shutdown();
  }
  reader_.join();
}

void StandInRenderer::run() {
  uint64_t epoch = 0;
  while (!stop_) {
    auto ws = std::make_shared<WebSocket>(port_, "/api/sessions/" + id_ + "/ws?headless=1", cookie_);
    {
      std::lock_guard lk(mu_);
      // Checked under the lock the destructor takes after setting stop_. If this thread gets the
      // lock first, the destructor finds ws_ and shuts it down; if the destructor does, this check
      // ends the thread before it reads from a socket nobody would shut down.
      if (stop_) return;
      ws_ = ws;
    }
    // Each connection starts with the session's output so far: a screen of its own.
    PlainScreen screen;
    ++epoch;
    std::string message;
    bool binary = false;
    while (ws->ok() && !stop_ && ws->Read(message, binary)) {
      if (binary) {
        screen.Write(message);
        continue;
      }
      auto parsed = JsonParse(message);
      if (!parsed || !parsed->is_object() || !parsed->contains("type")) {
        // Text that is not a message of the service is output too, as the page writes it.
        screen.Write(message);
        continue;
      }
      if (parsed->value("type", std::string()) != "snapshot_request") continue;
      Json reply = {{"type", "snapshot"},
                    {"data", screen.Text()},
                    {"source", "buffer"},
                    {"continuity_version", session::kSnapshotContinuityVersion},
                    {"render_epoch", epoch},
                    {"buffer_type", "normal"},
                    {"buffer_at_capacity", false},
                    {"anchor_guard_active", false},
                    {"anchor_guard_line", -1},
                    {"cursor_line", screen.CursorLine()},
                    {"request_id", parsed->value("request_id", std::string())}};
      // Counts replies that were sent, not requests received.
      if (ws->SendText(JsonDump(reply))) ++answered_;
    }
    // A quiet session ends the read after the client's receive limit: connect again.
    if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kivo::e2e
