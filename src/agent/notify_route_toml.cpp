/*
 * Reads the notify list out of TOML text without parsing the whole document. FindTopLevelNotify
 * goes through the lines up to the first table header, ScanTOMLArrayEnd measures the value from
 * its opening bracket, and ParseTOMLStringArray turns that slice into strings. The offsets
 * returned with the list mark the lines it occupies, so a caller can replace them and keep the
 * rest. The two remaining public functions wrap a previous list into the managed command and
 * unwrap it again.
 */
#include "agent/notify_route_toml.h"

#include "common/base64.h"
#include "common/json.h"
#include "common/strings.h"

namespace kivo::agent {

namespace {

bool IsTOMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLine(std::string_view line) { return TrimUnicodeSpaceView(line); }

// Returns -1 for a character that is no hexadecimal digit, which the caller turns into a syntax
// error.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by the size of the code point. U+00E9 takes the second branch: 0xC0 | 3
// and 0x80 | 0x29 give the bytes C3 A9. The caller must have refused surrogates and values above
// 0x10FFFF.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The inside of a basic string with its backslash escapes resolved.
Result<std::string> UnescapeBasic(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i >= s.size()) return Error::New("invalid syntax");
    switch (s[i]) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const size_t digits = s[i] == 'u' ? 4 : 8;
        if (i + digits >= s.size()) return Error::New("invalid syntax");
        char32_t cp = 0;
        for (size_t k = 1; k <= digits; ++k) {
          int v = HexValue(s[i + k]);
          if (v < 0) return Error::New("invalid syntax");
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        // Surrogate halves and values past the Unicode range have no UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Error::New("invalid syntax");
        AppendUTF8(out, cp);
        // Leaves i on the last digit; the loop's own increment moves past it.
        i += digits;
        break;
      }
      default:
        return Error::New("invalid syntax");
    }
  }
  return out;
}

// Past white space, commas and comments.
size_t SkipFiller(std::string_view text, size_t i) {
  while (i < text.size()) {
    char c = text[i];
    // Commas count as filler, so a trailing comma before the closing bracket needs no case of its
    // own.
    if (IsTOMLSpace(c) || c == ',') {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

Result<size_t> ScanTOMLArrayEnd(std::string_view content, size_t pos) {
  if (pos >= content.size() || content[pos] != '[') return Error::New("notify must be an array");
  for (size_t i = pos + 1; i < content.size(); ++i) {
    char c = content[i];
    // Strings and comments are stepped over below, so a bracket inside them is not seen here. For
    // ["a]"] the bracket at index 3 is passed over, the one at index 5 ends the list, and 6 is
    // returned.
    if (c == ']') return i + 1;
    if (c == '#') {
      while (i < content.size() && content[i] != '\n') ++i;
      if (i >= content.size()) break;
      // i stands on the newline, and the loop's increment steps over it.
      continue;
    }
    if (c == '"' || c == '\'') {
      const char quote = c;
      for (++i; i < content.size(); ++i) {
        // Only basic strings have escapes. Skipping the next character keeps \" from ending the
        // string; in a literal string a backslash is an ordinary character.
        if (quote == '"' && content[i] == '\\') {
          ++i;
          continue;
        }
        if (content[i] == quote) break;
      }
      if (i >= content.size()) break;
    }
  }
  return Error::New("unterminated notify array");
}

Result<std::vector<std::string>> ParseTOMLStringArray(std::string_view text) {
  size_t i = SkipFiller(text, 0);
  if (i >= text.size() || text[i] != '[') return Error::New("notify must be an array");
  // Error positions are counted from the opening bracket, not from the start of the text.
  const size_t open = i;
  ++i;
  std::vector<std::string> out;
  for (;;) {
    i = SkipFiller(text, i);
    if (i >= text.size()) return Error::New("unterminated notify array");
    const char c = text[i];
    if (c == ']') return out;
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // A step of two after a backslash can carry j past the end, hence the comparison with >=.
      if (j >= text.size()) return Error::New("unterminated basic string in notify");
      auto s = UnescapeBasic(text.substr(i + 1, j - i - 1));
      if (!s) return s.error();
      out.push_back(std::move(*s));
      i = j + 1;
    } else if (c == '\'') {
      // Literal strings have no escapes, so the next single quote is the closing one and the text
      // between is taken unchanged.
      size_t j = text.find('\'', i + 1);
      if (j == std::string_view::npos) return Error::New("unterminated literal string in notify");
      out.emplace_back(text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      return Error::New("notify entry at byte " + std::to_string(i - open) + " must be a string");
    }
  }
}

Result<TopLevelNotify> FindTopLevelNotify(std::string_view content) {
  size_t lineStart = 0;
  while (lineStart < content.size()) {
    size_t nl = content.find('\n', lineStart);
    const size_t lineEnd = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(lineStart, lineEnd - lineStart);
    // Keys after a table header belong to that table, so the search for a top-level key ends here.
    // substr(0, 1) also works on a blank line, where it is empty.
    if (TrimLine(line).substr(0, 1) == "[") break;
    const size_t eq = line.find('=');
    // The whole text before the first equals sign must be the key. A line such as "# notify = []"
    // gives "# notify" and does not match.
    if (eq != std::string_view::npos && TrimLine(line.substr(0, eq)) == "notify") {
      // From here on positions refer to the content, not to the line, because the list may run
      // over several lines.
      size_t v = lineStart + eq + 1;
      while (v < content.size() && IsTOMLSpace(content[v])) ++v;
      auto end = ScanTOMLArrayEnd(content, v);
      if (!end) return end.error();
      auto list = ParseTOMLStringArray(content.substr(v, *end - v));
      if (!list) return list.error();
      TopLevelNotify found;
      found.start = lineStart;
      // The range runs to the end of the line on which the list closes, including a comment after
      // it. For notify = ["a"] as the first line, the array ends at 14, the newline is at 14, and
      // the range is 0 to 15.
      size_t after = content.find('\n', *end);
      found.end = after == std::string_view::npos ? content.size() : after + 1;
      found.list = std::move(*list);
      found.found = true;
      return found;
    }
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  // No assignment is not an error; found stays false.
  return TopLevelNotify{};
}

Result<std::vector<std::string>> ManagedCodexNotify(const std::string& executable,
                                                    const std::vector<std::string>& previous) {
  std::vector<std::string> out{executable, "--codex-notify"};
  if (previous.empty()) return out;
  Json list = Json::array();
  for (const auto& p : previous) list.push_back(p);
  out.push_back("--forward-base64");
  // The list travels as one argument; the decoder below must use the same alphabet and padding
  // setting.
  out.push_back(base64::Encode(JsonDump(list), base64::Alphabet::URL, false));
  return out;
}

Result<std::vector<std::string>> ManagedCodexNotifyForward(const std::vector<std::string>& managed) {
  // The caller should have checked for "--codex-notify" already, as the second element is not
  // tested here. Two elements mean that nothing is forwarded.
  if (managed.size() == 2) return std::vector<std::string>{};
  if (managed.size() != 4 || managed[2] != "--forward-base64") {
    return Error::New("invalid managed notify arguments");
  }
  auto raw = base64::Decode(managed[3], base64::Alphabet::URL, false);
  if (!raw) return raw.error();
  auto parsed = JsonParse(*raw);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error::New("json: cannot unmarshal into []string");
  std::vector<std::string> out;
  for (const auto& e : *parsed) {
    if (!e.is_string()) return Error::New("json: cannot unmarshal into []string");
    out.push_back(e.get<std::string>());
  }
  if (!out.empty() && TrimUnicodeSpace(out.front()).empty()) return Error::New("empty forwarded command");
  return out;
}

}  // namespace kivo::agent
