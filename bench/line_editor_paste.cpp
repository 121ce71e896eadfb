// A 1 MiB bracketed paste replayed on the session's line editor, typed in one
// write and in 4-byte writes, beside a plain std::string append of the same
// bytes in the same chunks. The editor should stay within a small factor of
// the append in both cases; a per-write copy of the line would make the
// 4-byte case quadratic and fall off by orders of magnitude.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "session/line_editor.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string PasteText() {
  std::string text;
  const std::string_view line = "    for (size_t i = 0; i < n; ++i) total += values[i]; // sum\n";
  while (text.size() < (1u << 20)) text += line;
  text.resize(1u << 20);
  return text;
}

double MegabytesPerSecond(size_t bytes, Clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::max(seconds, 1e-9);
}

// Best of a few runs, so a stray context switch does not decide the figure.
template <typename Fn>
double Best(size_t bytes, Fn&& run) {
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    best = std::max(best, MegabytesPerSecond(bytes, Clock::now() - start));
  }
  return best;
}

size_t sink = 0;

void Report(const char* name, size_t chunk, size_t bytes) {
  const std::string start = "\x1b[200~";
  const std::string end = "\x1b[201~";
  const std::string text = PasteText();

  const double editor = Best(bytes, [&] {
    kivo::session::InputLineEditor e;
    e.RecordInput(start);
    for (size_t i = 0; i < text.size(); i += chunk) e.RecordInput(std::string_view(text).substr(i, chunk));
    e.RecordInput(end);
    e.RecordInput("\r");
    sink += e.LastInputText().size();
  });
  const double append = Best(bytes, [&] {
    std::string s;
    s += start;
    for (size_t i = 0; i < text.size(); i += chunk) s.append(std::string_view(text).substr(i, chunk));
    s += end;
    sink += s.size();
  });
  std::printf("%-22s editor %9.1f MB/s   std::string append %9.1f MB/s   ratio %.1fx\n", name, editor, append,
              append / editor);
}

}  // namespace

int main() {
  const size_t bytes = 1u << 20;
  std::printf("1 MiB bracketed paste through InputLineEditor::RecordInput\n");
  Report("one write", bytes, bytes);
  Report("4-byte writes", 4, bytes);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
