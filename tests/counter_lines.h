#pragma once
// Output of "seq 1 N" as a shell wrote it: the counter lines must run 1, 2, 3,
// ... without a gap or a repeat.

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace kivo::testing {

// The counter lines of a stored output, checked to run 1, 2, 3, ... without a
// gap or a repeat; the last counter seen.
inline int64_t CheckCounterLines(const std::string& stored) {
  int64_t last = 0;
  bool started = false;
  size_t pos = 0;
  while (pos < stored.size()) {
    size_t end = stored.find('\n', pos);
    if (end == std::string::npos) break;  // a line cut by the end is not counted
    std::string line = stored.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first counter may follow the shell's own output on its line: a
    // redraw ending in a carriage return, or a prompt the shell printed after
    // the terminal had already echoed the typed command ("# 1").
    if (!started) {
      const size_t cr = line.rfind('\r');
      if (cr != std::string::npos) line.erase(0, cr + 1);
      const size_t sp = line.rfind(' ');
      if (sp != std::string::npos) line.erase(0, sp + 1);
    }
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    const bool number = ec == std::errc() && p == line.data() + line.size() && !line.empty();
    if (!started) {
      if (number && v == 1) {
        started = true;
        last = 1;
      }
      continue;
    }
    if (!number) break;
    EXPECT_EQ(v, last + 1) << "after " << last;
    if (v != last + 1) return last;
    last = v;
  }
  return last;
}

}  // namespace kivo::testing
