/*
 * Cleans slash-separated paths, escapes and decodes URL text, and trims and lowers strings,
 * working on the text alone without file system or locale. QueryUnescape and PathUnescape share
 * Unescape and differ only in how "+" is read. TrimSpace is the one that looks at whole UTF-8
 * characters, through DecodeAt and IsSpace; the others go byte by byte.
 */
#include "common/gopath.h"

#include <cstdint>

namespace kivo {

// The same algorithm as Go's path.Clean, so that redirects of unclean paths
// name exactly the paths a Go server would.
std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // It stays 1 for a rooted path, so "/a/../../b" gives "/b". In a relative path it moves past
  // each ".." that is kept, so "a/../../b" gives "../b".
  size_t dotdot = 0;  // out.size() below which ".." cannot backtrack
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The test above may read p[r + 1] because a dot at the very end was taken by the branch
      // before.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element together with its slash, so "/a/b" becomes "/a"; the scan stops
        // at dotdot to spare the root or a kept "..".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A lone root slash already separates, so the first element gets none.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) return ".";
  return out;
}

// The last element without trailing slashes: "a/b/" gives "b", "///" gives "/" and "" gives ".".
std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  auto slash = p.find_last_of('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view s, bool plus_is_space, std::string& out) {
  // The result is built aside, so a bad escape leaves out as it was.
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "a%4" fails here, while in "a%41" the last index read is 3 of
      // 4 bytes.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      r += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      r += ' ';
    } else {
      r += c;
    }
  }
  out = std::move(r);
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its code point (or -1 when invalid)
// and sets len to the bytes it takes (1 for an invalid byte).
int32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  int32_t cp;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only code points past
  // U+10FFFF, so neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + need > s.size()) return -1;
  for (size_t k = 1; k < need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point for each length, indexed by need. The bytes E0 80 A0 would decode to 0x20,
  // below 0x800, and are refused as overlong, as are surrogates.
  static const int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = need;
  return cp;
}

// Unicode White_Space, as Go's unicode.IsSpace.
bool IsSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each byte is escaped by itself, so a two-byte character such as é becomes "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool QueryUnescape(std::string_view s, std::string& out) { return Unescape(s, true, out); }

bool PathUnescape(std::string_view s, std::string& out) { return Unescape(s, false, out); }

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    int32_t cp = DecodeAt(s, start, len);
    if (cp < 0 || !IsSpace(cp)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last sequence: step back over continuation bytes.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t len;
    // The sequence must end exactly at end; otherwise the tail is malformed and is kept. With "x"
    // then C2 A0, k steps back to C2, len is 2 and the no-break space goes.
    int32_t cp = DecodeAt(s, k, len);
    if (cp < 0 || k + len != end || !IsSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// Only ASCII letters change, so the bytes of longer UTF-8 characters stay intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kivo
