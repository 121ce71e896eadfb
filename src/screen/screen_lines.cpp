#include "screen/screen_lines.h"

#include <algorithm>

#include "common/strings.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

std::string NormalizeLineEnds(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string> SplitVisibleLines(std::string_view text) {
  std::string copy;
  std::string_view normalized = text;
  if (text.find('\r') != std::string_view::npos) {
    copy = NormalizeLineEnds(text);
    normalized = copy;
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = normalized.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(normalized.substr(pos));
      break;
    }
    lines.emplace_back(normalized.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  to = std::min(to, lines.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string TrimVisibleText(std::string_view text) {
  std::vector<std::string> lines = SplitVisibleLines(text);
  size_t start = 0;
  size_t end = lines.size();
  while (start < end && IsBlank(lines[start])) ++start;
  while (end > start && IsBlank(lines[end - 1])) --end;
  return JoinLines(lines, start, end);
}

std::string NormalizeSnapshotText(std::string_view text) {
  return std::string(TrimUnicodeSpaceView(NormalizeLineEnds(text)));
}

size_t CountLogLines(std::string_view text) {
  std::string normalized = NormalizeLineEnds(text);
  if (normalized.empty()) return 0;
  return static_cast<size_t>(std::count(normalized.begin(), normalized.end(), '\n')) + 1;
}

}  // namespace kivo::screen
