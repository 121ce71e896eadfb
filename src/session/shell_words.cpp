/*
 * Reads shell command lines as text and builds lines to type back; it runs nothing. ShellFields
 * and SplitShellSegments walk a line once, carrying the open quote and the text gathered so far.
 * SplitShellSegments keeps quotes and backslashes, so ShellFields can still read a segment into
 * words. ResolveShellCWD works out where a "cd" leads from the given strings and HOME.
 */
#include "session/shell_words.h"

#include <cstdlib>

#include "common/lexical_path.h"
#include "common/shell_quote.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::session {

namespace {

// Appends the character at s[i] (an invalid byte as U+FFFD, as a shell reading
// characters would see it) and returns how many bytes it took.
size_t AppendChar(std::string& out, std::string_view s, size_t i) {
  const UTF8Char c = DecodeUTF8Char(s, i);
  if (c.Valid) {
    out.append(s.substr(i, c.Size));
  } else {
    // The replacement takes three bytes in UTF-8, so a caller must move on by the returned input
    // size, not by the growth of out.
    AppendUTF8(out, kReplacementChar);
  }
  return c.Size;
}

bool IsWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> ShellFields(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) {
        cur.push_back('\\');
        ++i;
        continue;
      }
      i += 1 + AppendChar(cur, line, i + 1);
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
        ++i;
        continue;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      ++i;
      continue;
    } else if (IsWordSeparator(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      ++i;
      continue;
    }
    i += AppendChar(cur, line, i);
  }
  // An unclosed quote is no error: the rest of the line, blanks included, becomes part of the last
  // word.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> SplitShellSegments(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  auto flush = [&] {
    std::string t = TrimUnicodeSpace(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (size_t i = 0; i < line.size();) {
    char c = line[i];
    if (c == '\\') {
      // The pair is copied together, so "\;" does not split and an escaped quote opens nothing.
      cur.push_back('\\');
      ++i;
      if (i < line.size()) i += AppendChar(cur, line, i);
      continue;
    }
    if (quote != 0) {
      // The bytes of a multi-byte UTF-8 character are all above 0x7F, so none is taken for a
      // quote, and copying them one at a time keeps the character whole.
      if (c == quote) quote = 0;
      cur.push_back(c);
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      cur.push_back(c);
      ++i;
      continue;
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    // A single "&" or "|" does not split: "a | b; c" gives "a | b" and "c".
    if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) {
      flush();
      i += 2;
      continue;
    }
    i += AppendChar(cur, line, i);
  }
  flush();
  return out;
}

bool IsShellEnvAssignment(std::string_view word) {
  if (word.empty() || word[0] == '-') return false;
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // "A1=x" passes and "1A=x" does not; "A=" passes with an empty value.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string ShellCommandBase(std::string_view word) {
  std::string w = TrimUnicodeSpace(word);
  if (w.empty()) return w;
  return PathBase(w);
}

std::string JoinShellCommand(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (TrimUnicodeSpace(w).empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += ShellQuote(w);
  }
  return out;
}

std::string JoinEnvAssignments(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (!out.empty()) out.push_back(' ');
    // The name stays outside the quotes, because a shell takes a fully quoted 'A=b' for a command
    // word, not an assignment.
    out += w.substr(0, eq);
    out.push_back('=');
    out += ShellQuote(std::string_view(w).substr(eq + 1));
  }
  return out;
}

std::string UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  return ".";
}

}  // namespace kivo::session

namespace kivo::session {

std::optional<std::string> ResolveShellCWD(std::string_view current, std::string_view previous,
                                           std::string_view target) {
  const std::string home = UserHomeDir();
  std::string t = TrimUnicodeSpace(target);
  if (t.empty() || t == "~") return home;
  if (t == "-") {
    if (TrimUnicodeSpace(previous).empty()) return std::nullopt;
    return std::string(previous);
  }
  if (t.find('$') != std::string::npos) {
    // With HOME=/home/u, "$HOME/src" loses its first 5 characters and becomes "/home/u/src"; the
    // braced form loses 7.
    if (t == "$HOME" || t.starts_with("$HOME/")) {
      t = home + t.substr(5);
    } else if (t == "${HOME}" || t.starts_with("${HOME}/")) {
      t = home + t.substr(7);
    } else {
      return std::nullopt;
    }
  }
  if (t.starts_with("~/")) t = home + "/" + t.substr(2);
  if (t.starts_with("/")) return PathClean(t);
  std::string base = TrimUnicodeSpace(current).empty() ? home : std::string(current);
  // From /a/b, the target "../c" is joined to /a/b/../c and cleaned to /a/c.
  return PathClean(base + "/" + t);
}

}  // namespace kivo::session
