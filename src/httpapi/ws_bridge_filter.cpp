#include "httpapi/ws_bridge_filter.h"

namespace kivo::httpapi {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

bool IsStringOpener(char c) { return c == 'P' || c == ']' || c == '^' || c == '_'; }

// The end (one past BEL or the "\" of ESC \) of a string whose body starts at
// from, or npos when it does not end within the message.
size_t StringEnd(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == kBel) return i + 1;
    if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
  }
  return std::string_view::npos;
}

// The end of a reply CSI starting with ESC [ at start, or npos when the
// sequence is not one of the replies (or not complete).
size_t ReplyCSIEnd(std::string_view s, size_t start) {
  size_t i = start + 2;
  if (i >= s.size()) return std::string_view::npos;
  auto first = static_cast<unsigned char>(s[i]);
  if (first < 0x30 || first > 0x3F) return std::string_view::npos;
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) {
      return (c == 'R' || c == 'c' || c == 'n' || c == 't' || c == 'u') ? i + 1
                                                                         : std::string_view::npos;
    }
    if (c < 0x20 || c > 0x3F) return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

std::string FilterTerminalResponses(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] == kEsc && i + 1 < data.size()) {
      size_t end = std::string_view::npos;
      if (IsStringOpener(data[i + 1])) {
        end = StringEnd(data, i + 2);
      } else if (data[i + 1] == '[') {
        end = ReplyCSIEnd(data, i);
      }
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += data[i];
    ++i;
  }
  return out;
}

}  // namespace kivo::httpapi
