/*
 * Finds and decodes one top-level string list in a TOML text by scanning it line by line, and
 * switches one top-level boolean off. FindTopLevelNotify locates the assignment, ScanTOMLArrayEnd
 * finds where its list closes, and ParseTOMLStringArray decodes that slice, so a caller gets byte
 * offsets for splicing together with the entries. CheckManagedNotifyTOML instead parses an edited
 * text as a whole with toml++ and compares its list with the expected one. Nothing here opens or
 * writes a file.
 */
#include "agent/toml_notify.h"

#include <sstream>

#include <toml++/toml.h>

#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::agent {

namespace {

bool IsTOMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Line {
  size_t start;
  size_t end;   // before the newline
  size_t next;  // past the newline
};

Line LineAt(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) return {pos, s.size(), s.size()};
  return {pos, nl, nl + 1};
}

// The line is trimmed first, so an indented table header ends the top level as well.
bool EndsTopLevel(std::string_view line) { return TrimUnicodeSpaceView(line).starts_with('['); }

// Whether line assigns key: its text before the first "=", trimmed, is key.
bool AssignsKey(std::string_view line, std::string_view key, size_t* eq_out) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  // The whole trimmed text must equal the key, so `# notify = []` and `notify_x = 1` do not match
  // `notify`.
  if (TrimUnicodeSpaceView(line.substr(0, eq)) != key) return false;
  *eq_out = eq;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The usual backslash escapes of a double-quoted string.
Result<std::string> Unescape(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= body.size()) return Error::New("invalid escape in notify string");
    char e = body[i];
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'e': out.push_back('\x1b'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      case 'x':
      case 'u':
      case 'U': {
        const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits >= body.size()) return Error::New("invalid escape in notify string");
        uint32_t v = 0;
        for (size_t k = 1; k <= digits; ++k) {
          int h = HexValue(body[i + k]);
          if (h < 0) return Error::New("invalid escape in notify string");
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          // Surrogates and values past 0x10FFFF are not Unicode scalar values and have no valid
          // UTF-8 form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Error::New("invalid escape in notify string");
          AppendUTF8(out, static_cast<char32_t>(v));
        }
        continue;
      }
      default:
        return Error::New("invalid escape in notify string");
    }
  }
  return out;
}

// Skips blanks, commas and comments from i.
size_t SkipFiller(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (IsTOMLSpace(c) || c == ',') {
      ++i;
    } else if (c == '#') {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

Result<size_t> ScanTOMLArrayEnd(std::string_view content, size_t position) {
  if (position >= content.size() || content[position] != '[') return Error::New("notify must be an array");
  for (size_t i = position + 1; i < content.size(); ++i) {
    char c = content[i];
    if (c == ']') return i + 1;
    if (c == '#') {
      size_t nl = content.find('\n', i);
      if (nl == std::string_view::npos) break;
      i = nl;
    } else if (c == '"' || c == '\'') {
      // Only a basic string has escapes: skipping the character after a backslash keeps `\"` from
      // closing it, while in a literal string a backslash is plain text. For `["a]", "b"]` scanned
      // from 0, the bracket at 3 is passed over and the result is 11.
      size_t j = i + 1;
      for (; j < content.size() && content[j] != c; ++j) {
        if (c == '"' && content[j] == '\\') ++j;
      }
      if (j >= content.size()) break;
      i = j;
    }
  }
  return Error::New("unterminated notify array");
}

Result<std::vector<std::string>> ParseTOMLStringArray(std::string_view text) {
  size_t i = SkipFiller(text, 0);
  if (i >= text.size() || text[i] != '[') return Error::New("notify must be an array");
  const size_t open = i;
  std::vector<std::string> out;
  ++i;
  for (;;) {
    i = SkipFiller(text, i);
    if (i >= text.size()) return Error::New("unterminated notify array");
    char c = text[i];
    // Text after the closing bracket is not looked at, and `[]` gives an empty list.
    if (c == ']') return out;
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // A backslash as the last character moves j past the end of text, hence >= and not ==.
      if (j >= text.size()) return Error::New("unterminated basic string in notify");
      auto s = Unescape(text.substr(i + 1, j - i - 1));
      if (!s) return s.error();
      out.push_back(std::move(*s));
      i = j + 1;
    } else if (c == '\'') {
      size_t j = text.find('\'', i + 1);
      if (j == std::string_view::npos) return Error::New("unterminated literal string in notify");
      out.emplace_back(text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      // The offset counts from the opening bracket: `[1]` reports byte 1. A nested list ends here
      // too.
      return Error::New("notify entry at byte " + std::to_string(i - open) + " must be a string");
    }
  }
}

Result<TopLevelNotify> FindTopLevelNotify(std::string_view content) {
  for (size_t pos = 0; pos < content.size();) {
    Line l = LineAt(content, pos);
    std::string_view line = content.substr(l.start, l.end - l.start);
    if (EndsTopLevel(line)) break;
    size_t eq = 0;
    if (AssignsKey(line, "notify", &eq)) {
      size_t v = l.start + eq + 1;
      while (v < content.size() && IsTOMLSpace(content[v])) ++v;
      auto end = ScanTOMLArrayEnd(content, v);
      if (!end) return end.error();
      auto list = ParseTOMLStringArray(content.substr(v, *end - v));
      if (!list) return list.error();
      TopLevelNotify found;
      found.Start = l.start;
      // The range runs to the end of the closing bracket's line, so a comment behind the list
      // belongs to it. With `a=1` as the first line and `notify = ["x"] # c` as the second, Start
      // is 4, the list spans 13 to 18 and End is 23, where the third line begins.
      found.End = LineAt(content, *end - 1).next;
      found.List = std::move(*list);
      found.Found = true;
      return found;
    }
    pos = l.next;
  }
  return TopLevelNotify{};
}

std::string DisableCodexStartupUpdateCheck(std::string_view content) {
  static const std::string kLine = "check_for_update_on_startup = false";
  for (size_t pos = 0; pos < content.size();) {
    Line l = LineAt(content, pos);
    std::string_view line = content.substr(l.start, l.end - l.start);
    if (EndsTopLevel(line)) break;
    size_t eq = 0;
    if (AssignsKey(line, "check_for_update_on_startup", &eq)) {
      std::string replaced = kLine;
      std::string_view value = line.substr(eq + 1);
      // A value of `true # mine` leaves `= false # mine`; the text from l.end on, newline
      // included, is copied unchanged.
      if (size_t hash = value.find('#'); hash != std::string_view::npos) {
        replaced += " " + TrimUnicodeSpace(value.substr(hash));
      }
      std::string out(content.substr(0, l.start));
      out += replaced;
      out += content.substr(l.end);
      return out;
    }
    pos = l.next;
  }
  // The front is sure to be top level: behind a table header the key would belong to that table.
  return kLine + "\n" + std::string(content);
}

Error CheckManagedNotifyTOML(const std::string& path, const std::string& content,
                             const std::vector<std::string>& managed) {
  try {
    toml::table root = toml::parse(content, path);
    const toml::array* notify = root["notify"].as_array();
    // as_array gives null when notify is absent or is no list; same is then false and keeps the
    // loop from using it.
    bool same = notify != nullptr && notify->size() == managed.size();
    for (size_t i = 0; same && i < managed.size(); ++i) {
      const auto* s = notify->get(i)->as_string();
      same = s != nullptr && s->get() == managed[i];
    }
    if (!same) return Error::New("refusing to write " + path + ": the edited file does not hold the managed notify");
    return Error();
  } catch (const toml::parse_error& e) {
    // TOML forbids defining a key twice, so an edit that leaves a second top-level notify is
    // refused here.
    std::ostringstream where;
    where << e.source().begin;
    return Error::New("refusing to write " + path + ": the edited file is not valid TOML: " +
                      std::string(e.description()) + " (" + where.str() + ")");
  }
}

}  // namespace kivo::agent
