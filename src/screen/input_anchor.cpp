#include "screen/input_anchor.h"

#include "common/strings.h"
#include "common/utf8.h"
#include "screen/anchor_text.h"
#include "screen/line_classifiers.h"
#include "screen/prompt_marks.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

// The input's comparison forms, computed once for a whole screen.
struct InputForms {
  std::string input;  // trimmed
  std::vector<std::string> words;
  std::vector<std::string> compact;
  bool isLong = false;
  std::string shortForm;
  std::vector<std::string> shortCompact;
};

InputForms formsOf(std::string_view input) {
  InputForms f;
  f.input = TrimUnicodeSpace(input);
  f.words = AnchorBoundaryVariants(f.input);
  f.compact = AnchorTextVariants(f.input);
  if (CountUTF8Chars(f.input) > kLongInputRunes) {
    f.isLong = true;
    size_t at = 0;
    for (size_t n = 0; n < kLongInputRunes && at < f.input.size(); ++n) at += DecodeUTF8Char(f.input, at).Size;
    f.shortForm = f.input.substr(0, at);
    f.shortCompact = AnchorTextVariants(f.shortForm);
  }
  return f;
}

bool equalsWords(const std::vector<std::string>& words, std::string_view text) {
  if (words.empty()) return false;
  for (const std::string& v : AnchorBoundaryVariants(text)) {
    for (const std::string& w : words) {
      if (v == w) return true;
    }
  }
  return false;
}

bool hasCompactPrefix(std::string_view text, const std::vector<std::string>& prefixes) {
  for (const std::string& t : AnchorTextVariants(text)) {
    for (const std::string& p : prefixes) {
      if (t.starts_with(p)) return true;
    }
  }
  return false;
}

std::vector<AnchorPrefixState> statesFor(const std::vector<std::string>& targets, std::string_view echo) {
  std::vector<AnchorPrefixState> states;
  std::vector<std::string> echoes = AnchorTextVariants(echo);
  for (const std::string& target : targets) {
    for (const std::string& current : echoes) {
      if (!current.empty() && target.starts_with(current)) states.push_back({target, current});
    }
  }
  return states;
}

// The end of a wrapped echo whose first row reads first.
std::optional<size_t> wrappedEnd(const std::vector<std::string>& lines, size_t i,
                                 const std::vector<std::string>& targets, std::string_view first) {
  std::vector<AnchorPrefixState> states = statesFor(targets, first);
  if (states.empty() || AnchorPrefixComplete(states)) return std::nullopt;
  for (size_t j = i + 1; j < lines.size(); ++j) {
    if (IsBlank(lines[j])) continue;
    states = ExtendAnchorPrefixStates(std::move(states), lines[j]);
    if (states.empty()) return std::nullopt;
    if (AnchorPrefixComplete(states)) return j;
  }
  return std::nullopt;
}

bool structuredAnchor(std::string_view line, const InputForms& f) {
  std::string_view t = TrimLeftChars(line, U" \t");
  if (!t.starts_with("> ")) return false;
  std::string_view rest = TrimRightChars(t.substr(2), U"\r\n");
  return equalsWords(f.words, rest);
}

// A chat message that creates a session is typed while its shell may still
// be starting: the terminal echoes the text at once and the shell prints its
// prompts only later, behind it on the same row ("echo hi# # "). Such a row,
// the input followed by nothing but shell prompt marks, is the input's echo;
// without this the first round of a new session has no anchor on the screen.
bool typedAheadEcho(std::string_view line, const InputForms& f) {
  const std::string row = CleanScreenLine(line);
  if (!row.starts_with(f.input) || row.size() == f.input.size()) return false;
  bool mark = false;
  for (char c : std::string_view(row).substr(f.input.size())) {
    if (c == '#' || c == '$' || c == '%' || c == '>') {
      mark = true;
    } else if (c != ' ' && c != '\t') {
      return false;
    }
  }
  return mark;
}

std::optional<size_t> anchorEnd(const std::vector<std::string>& lines, size_t i, const InputForms& f) {
  if (f.input.empty()) return std::nullopt;
  if (structuredAnchor(lines[i], f)) return i;
  if (typedAheadEcho(lines[i], f)) return i;
  std::optional<std::string> echo = InputEchoText(lines[i]);
  if (!echo) return std::nullopt;
  if (equalsWords(f.words, *echo)) return i;
  if (auto end = wrappedEnd(lines, i, f.compact, *echo)) return end;
  if (f.isLong) {
    if (hasCompactPrefix(*echo, f.shortCompact)) return i;
    if (auto end = wrappedEnd(lines, i, f.shortCompact, *echo)) return end;
  }
  return std::nullopt;
}

std::vector<InputAnchorSpan> spansOf(const std::vector<std::string>& lines, const InputForms& f) {
  std::vector<InputAnchorSpan> spans;
  if (f.input.empty()) return spans;
  for (size_t i = 0; i < lines.size();) {
    if (std::optional<size_t> end = anchorEnd(lines, i, f)) {
      spans.push_back({i, *end});
      i = *end + 1;
    } else {
      ++i;
    }
  }
  return spans;
}

bool isTailNoise(std::string_view line) {
  std::string_view t = TrimUnicodeSpaceView(line);
  return t.empty() || IsTransientStatusLine(t) || IsPromptStatusLine(t) || IsCodexSuggestionLine(t) ||
         IsCodexInteractionStatusLine(t) || IsPureHorizontalRuleLine(t);
}

}  // namespace

bool IsStructuredInputAnchorLine(std::string_view line, std::string_view input) {
  return structuredAnchor(line, formsOf(input));
}

bool IsInputEchoLine(std::string_view line, std::string_view input) {
  std::optional<std::string> echo = InputEchoText(line);
  return echo && AnchorTextsEqual(*echo, input);
}

std::optional<size_t> WrappedInputEchoEndAt(const std::vector<std::string>& lines, size_t i,
                                            std::string_view input) {
  if (i >= lines.size()) return std::nullopt;
  std::optional<std::string> echo = InputEchoText(lines[i]);
  if (!echo) return std::nullopt;
  return wrappedEnd(lines, i, AnchorTextVariants(input), *echo);
}

std::optional<size_t> WrappedSubmittedInputEndAt(const std::vector<std::string>& lines, size_t i,
                                                 std::string_view input) {
  if (i >= lines.size()) return std::nullopt;
  std::optional<std::string> text = SubmittedInputPromptText(lines[i]);
  if (!text) return std::nullopt;
  return wrappedEnd(lines, i, AnchorTextVariants(input), *text);
}

std::optional<size_t> InputAnchorEndLine(const std::vector<std::string>& lines, size_t i, std::string_view input) {
  if (i >= lines.size()) return std::nullopt;
  return anchorEnd(lines, i, formsOf(input));
}

std::vector<InputAnchorSpan> InputAnchorSpans(const std::vector<std::string>& lines, std::string_view input) {
  return spansOf(lines, formsOf(input));
}

std::optional<InputAnchorSpan> NewestSubmittedInputAnchorSpan(const std::vector<std::string>& lines,
                                                              std::string_view input) {
  InputForms f = formsOf(input);
  if (f.input.empty()) return std::nullopt;
  std::vector<std::optional<std::string>> prompts;
  prompts.reserve(lines.size());
  for (const std::string& line : lines) prompts.push_back(SubmittedInputPromptText(line));

  for (size_t i = lines.size(); i-- > 0;) {
    if (prompts[i] && equalsWords(f.words, *prompts[i])) return InputAnchorSpan{i, i};
  }
  for (size_t i = lines.size(); i-- > 0;) {
    if (!prompts[i]) continue;
    if (auto end = wrappedEnd(lines, i, f.compact, *prompts[i])) return InputAnchorSpan{i, *end};
  }
  if (!f.isLong) return std::nullopt;
  for (size_t i = lines.size(); i-- > 0;) {
    if (prompts[i] && hasCompactPrefix(*prompts[i], f.shortCompact) && !statesFor(f.compact, *prompts[i]).empty()) {
      return InputAnchorSpan{i, i};
    }
  }
  for (size_t i = lines.size(); i-- > 0;) {
    if (!prompts[i]) continue;
    if (auto end = wrappedEnd(lines, i, f.shortCompact, *prompts[i])) return InputAnchorSpan{i, *end};
  }
  return std::nullopt;
}

std::optional<InputAnchorSpan> NewestInputAnchorSpanWithPolicy(const std::vector<std::string>& lines,
                                                               const std::vector<std::string>& baseline,
                                                               std::string_view input,
                                                               const NotifyTextAnchorPolicy& policy) {
  if (auto span = NewestSubmittedInputAnchorSpan(lines, input)) return span;
  if (!policy.allowed) return std::nullopt;
  // A composer that shows another text means the input was not echoed as a
  // plain row on this screen.
  for (const std::string& line : lines) {
    if (SubmittedInputPromptText(line)) return std::nullopt;
  }
  InputForms f = formsOf(input);
  std::vector<InputAnchorSpan> current = spansOf(lines, f);
  if (current.empty()) return std::nullopt;
  std::vector<InputAnchorSpan> base = spansOf(baseline, f);

  if (policy.identity) {
    if (base.empty() || policy.prevCursorLine < 0 ||
        static_cast<size_t>(policy.prevCursorLine) != base.back().end) {
      return std::nullopt;
    }
    const InputAnchorSpan& last = base.back();
    std::optional<InputAnchorSpan> found;
    for (const InputAnchorSpan& span : current) {
      if (SameGuardRelativeLine(policy, static_cast<int>(last.start), static_cast<int>(span.start)) &&
          SameGuardRelativeLine(policy, static_cast<int>(last.end), static_cast<int>(span.end))) {
        if (found) return std::nullopt;
        found = span;
      }
    }
    return found;
  }
  if (current.size() > base.size()) return current[base.size()];
  if (current.size() == base.size() && InputAnchorAtActiveBaselineTail(baseline, base.back())) {
    return current.back();
  }
  return std::nullopt;
}

bool InputAnchorAtActiveBaselineTail(const std::vector<std::string>& lines, const InputAnchorSpan& span) {
  if (span.end >= lines.size()) return false;
  for (size_t i = span.end + 1; i < lines.size(); ++i) {
    if (!isTailNoise(lines[i])) return false;
  }
  return true;
}

bool ContainsInputEchoLine(std::string_view text, std::string_view input) {
  InputForms f = formsOf(input);
  if (f.input.empty()) return false;
  std::vector<std::string> lines = SplitVisibleLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (anchorEnd(lines, i, f)) return true;
  }
  return false;
}

std::string LeadingHorizontalWhitespace(std::string_view line) {
  size_t n = line.find_first_not_of(" \t");
  return std::string(line.substr(0, n == std::string_view::npos ? line.size() : n));
}

std::string TrimAnchoredResponseBody(std::string_view body, std::string_view indent) {
  std::string trimmed = TrimVisibleText(body);
  if (trimmed.empty() || indent.empty()) return trimmed;
  std::vector<std::string> lines = SplitVisibleLines(trimmed);
  std::string lead = LeadingHorizontalWhitespace(lines[0]);
  if (lead.empty() || !lead.starts_with(indent) || !StartsCodexResponseBlock(lines[0].substr(lead.size()))) {
    return trimmed;
  }
  for (std::string& line : lines) {
    if (!IsBlank(line) && line.starts_with(indent)) line.erase(0, indent.size());
  }
  return JoinLines(lines, 0, lines.size());
}

std::string VisibleTextFromLastInputWithPolicy(std::string_view text, std::string_view baseline,
                                               std::string_view input, const NotifyTextAnchorPolicy& policy) {
  std::vector<std::string> lines = SplitVisibleLines(text);
  std::vector<std::string> base = SplitVisibleLines(baseline);
  std::optional<InputAnchorSpan> span = NewestInputAnchorSpanWithPolicy(lines, base, input, policy);
  if (!span || span->end + 1 >= lines.size()) return "";
  return TrimAnchoredResponseBody(JoinLines(lines, span->end + 1, lines.size()),
                                  LeadingHorizontalWhitespace(lines[span->start]));
}

bool HasReplyLine(std::string_view text, std::string_view input) {
  InputForms f = formsOf(input);
  std::vector<std::string> lines = SplitVisibleLines(text);
  size_t start = 0;
  bool echoed = false;
  if (!f.input.empty()) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (std::optional<size_t> end = anchorEnd(lines, i, f)) {
        start = *end + 1;
        echoed = true;
        break;
      }
    }
  }
  for (size_t i = start; i < lines.size(); ++i) {
    std::string_view t = TrimUnicodeSpaceView(lines[i]);
    if (t.empty()) continue;
    if (std::optional<std::string> echo = InputEchoText(t)) {
      if (equalsWords(f.words, *echo)) echoed = true;
      continue;
    }
    if (std::optional<std::string> shell = ShellInputEchoText(t)) {
      if (*shell == f.input) {
        echoed = true;
      } else if (shell->empty() && echoed) {
        return true;
      }
      continue;
    }
    if (IsTransientStatusLine(t) || IsPromptStatusLine(t) || IsCodexSuggestionLine(t)) continue;
    return true;
  }
  return f.input.empty();
}

}  // namespace kivo::screen
