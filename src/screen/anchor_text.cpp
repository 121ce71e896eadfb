/*
 * Reduces typed input and its echo on the screen to forms that can be compared. Both forms start
 * from stripped controls and NFKC; the compact one then drops all white space, while the word one
 * keeps single spaces between words. AnchorTextsEqual compares word forms, the prefix functions
 * compact ones. For a wrapped echo, AnchorPrefixStates takes the first row,
 * ExtendAnchorPrefixStates each following row in order, and AnchorPrefixComplete tells when the
 * input has been read in full.
 */
#include "screen/anchor_text.h"

#include <cstdlib>

#include <utf8proc.h>

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/prompt_marks.h"
#include "screen/terminal_controls.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// NFKC of the text; invalid bytes become U+FFFD first, since the normaliser
// refuses them. ASCII is its own normal form.
std::string nfkc(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  std::string valid = ValidUTF8(text);
  utf8proc_uint8_t* mapped = nullptr;
  const auto options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
  // Text that cannot be mapped is compared unnormalised rather than lost.
  if (n < 0 || mapped == nullptr) return valid;
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc and leaves freeing it to the caller.
  std::free(mapped);
  return out;
}

bool isLatin1Control(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Controls stripped, NFKC, ignorable runes removed, U+00A0 as a space.
std::string cleanedAnchorForm(std::string_view text) {
  std::string normalized = nfkc(StripTerminalControlsRaw(text));
  std::string out;
  out.reserve(normalized.size());
  for (size_t i = 0; i < normalized.size();) {
    UTF8Char r = DecodeUTF8Char(normalized, i);
    // NFKC already turns U+00A0 into a plain space; this catches it when nfkc had to return the
    // text unnormalised.
    if (r.Code == 0xA0) {
      out.push_back(' ');
    } else if (!IsAnchorIgnorableRune(r.Code)) {
      out.append(normalized, i, r.Size);
    }
    i += r.Size;
  }
  return out;
}

// The first word starts with "@" and names a path.
bool looksLikeRichTextFileMention(std::string_view cleaned) {
  std::string words = CollapseWhiteSpace(cleaned);
  std::string_view first(words);
  first = first.substr(0, first.find(' '));
  if (!first.starts_with('@')) return false;
  std::string_view rest = first.substr(1);
  // "@src/a.go" names a path, "@name" does not; the backslash admits Windows paths.
  return rest.find('/') != std::string_view::npos || rest.find('\\') != std::string_view::npos;
}

}  // namespace

// Dropping white space makes row breaks vanish: rows "ab" and " c" give "ab" and "c", which join
// to the "abc" of the unwrapped "ab c".
std::string CanonicalAnchorText(std::string_view text) {
  std::string normalized = nfkc(StripTerminalControlsRaw(text));
  std::string out;
  out.reserve(normalized.size());
  for (size_t i = 0; i < normalized.size();) {
    UTF8Char r = DecodeUTF8Char(normalized, i);
    if (!IsUnicodeSpace(r.Code) && !isLatin1Control(r.Code) && !IsAnchorIgnorableRune(r.Code)) {
      out.append(normalized, i, r.Size);
    }
    i += r.Size;
  }
  return out;
}

std::vector<std::string> AnchorTextVariants(std::string_view text) {
  std::string compact = CanonicalAnchorText(text);
  if (compact.empty()) return {};
  std::vector<std::string> out{compact};
  // The mention test needs the cleaned form, which still has word boundaries: "@name a/b" is no
  // file mention, but its compact form "@namea/b" would look like one.
  if (compact.starts_with('@') && looksLikeRichTextFileMention(cleanedAnchorForm(text))) {
    out.push_back(compact.substr(1));
  }
  return out;
}

// " @src/a.go  fix " gives "@src/a.go fix" and "src/a.go fix".
std::vector<std::string> AnchorBoundaryVariants(std::string_view text) {
  std::string cleaned = cleanedAnchorForm(text);
  std::string words = CollapseWhiteSpace(cleaned);
  if (words.empty()) return {};
  std::vector<std::string> out{words};
  if (words.starts_with('@') && looksLikeRichTextFileMention(cleaned)) out.push_back(words.substr(1));
  return out;
}

bool AnchorTextsEqual(std::string_view a, std::string_view b) {
  std::vector<std::string> va = AnchorBoundaryVariants(a);
  // Two empty texts do not count as equal, since neither has a variant to match.
  if (va.empty()) return false;
  for (const std::string& x : va) {
    for (const std::string& y : AnchorBoundaryVariants(b)) {
      if (x == y) return true;
    }
  }
  return false;
}

bool AnchorTextHasPrefix(std::string_view text, std::string_view prefix) {
  std::vector<std::string> texts = AnchorTextVariants(text);
  if (texts.empty()) return false;
  std::vector<std::string> prefixes = AnchorTextVariants(prefix);
  for (const std::string& t : texts) {
    // An empty prefix has no variants, so it matches nothing instead of everything.
    for (const std::string& p : prefixes) {
      if (t.starts_with(p)) return true;
    }
  }
  return false;
}

std::vector<AnchorPrefixState> AnchorPrefixStates(std::string_view input, std::string_view echo) {
  std::vector<AnchorPrefixState> states;
  std::vector<std::string> echoes = AnchorTextVariants(echo);
  if (echoes.empty()) return states;
  for (const std::string& target : AnchorTextVariants(input)) {
    for (const std::string& current : echoes) {
      if (!current.empty() && target.starts_with(current)) states.push_back({target, current});
    }
  }
  return states;
}

// Appends the row to each state and keeps those that still begin their target. A following row
// "fix" turns "src/a.go" into "src/a.gofix", which completes it; a row that fits no state leaves
// an empty list, and later rows cannot revive it.
std::vector<AnchorPrefixState> ExtendAnchorPrefixStates(std::vector<AnchorPrefixState> states,
                                                         std::string_view line) {
  std::string compact = CanonicalAnchorText(line);
  if (compact.empty()) return states;
  std::vector<AnchorPrefixState> out;
  for (AnchorPrefixState& s : states) {
    s.current += compact;
    if (s.target.starts_with(s.current)) out.push_back(std::move(s));
  }
  return out;
}

bool AnchorPrefixComplete(const std::vector<AnchorPrefixState>& states) {
  for (const AnchorPrefixState& s : states) {
    if (s.current == s.target) return true;
  }
  return false;
}

}  // namespace kivo::screen
