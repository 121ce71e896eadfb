#include "screen/codex_menu.h"

#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/strings.h"
#include "common/crypto.h"
#include "screen/email_redaction.h"
#include "screen/line_classifiers.h"
#include "screen/numbered_option.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr size_t kMaxOptions = 20;

std::string replaceFullWidthSolidus(std::string_view input) {
  static constexpr std::string_view kFullWidthSolidus = "／";
  std::string out;
  for (size_t i = 0; i < input.size();) {
    if (input.substr(i).starts_with(kFullWidthSolidus)) {
      out.push_back('/');
      i += kFullWidthSolidus.size();
    } else {
      out.push_back(input[i++]);
    }
  }
  return out;
}

bool isAllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value of a decimal text, saturated so that long digit runs stay large.
int decimalValue(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 1000000) return 1000000;
  }
  return value;
}

std::string normalizedLine(std::string_view line) { return ToLowerUnicode(CollapseWhiteSpace(line)); }

struct MenuTitle {
  std::string_view kind;
  std::string text;
  size_t index = 0;
};

// The lowest title line on the screen: the picker the agent shows now.
std::optional<MenuTitle> codexInteractionTitle(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    std::string norm = normalizedLine(lines[i]);
    std::string_view kind;
    if (norm == "resume a previous session") {
      kind = kInteractionCodexResume;
    } else if (norm.starts_with("select reasoning ") && (Contains(norm, " level") || Contains(norm, " effort"))) {
      kind = kInteractionCodexReasoning;
    } else if ((norm.starts_with("select model") && Contains(norm, " effort")) || norm == "select model") {
      kind = kInteractionCodexModel;
    } else {
      continue;
    }
    return MenuTitle{kind, std::string(TrimUnicodeSpaceView(lines[i])), i};
  }
  return std::nullopt;
}

std::optional<size_t> codexInteractionFooterIndex(const std::vector<std::string>& lines, size_t title) {
  for (size_t i = title + 1; i < lines.size(); ++i) {
    std::string norm = normalizedLine(lines[i]);
    bool confirm = Contains(norm, "enter") && Contains(norm, "esc") &&
                   (Contains(norm, "confirm") || Contains(norm, "go back"));
    bool resume = Contains(norm, "resume") && (Contains(norm, "new") || Contains(norm, "exit"));
    if (confirm || resume) return i;
  }
  return std::nullopt;
}

bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Label and description of an option's text: the description is what follows
// the first gap of two or more spaces; "(current)" and "(default)" marks in the
// label become flags.
void splitTerminalInteractionOptionText(std::string_view text, TerminalInteractionOption& option) {
  static const RE2& kMarker = *new RE2(R"((?i)\s*\((current|default)\)\s*)");
  std::string_view trimmed = TrimUnicodeSpaceView(text);
  std::string_view labelPart = trimmed;
  std::string_view description;
  for (size_t i = 0; i + 1 < trimmed.size(); ++i) {
    if (isRegexSpace(trimmed[i]) && isRegexSpace(trimmed[i + 1])) {
      labelPart = trimmed.substr(0, i);
      description = TrimUnicodeSpaceView(trimmed.substr(i));
      break;
    }
  }
  re2::StringPiece scan(labelPart.data(), labelPart.size());
  std::string marker;
  while (RE2::FindAndConsume(&scan, kMarker, &marker)) {
    std::string lower = ToLowerUnicode(marker);
    if (lower == "current") option.Current = true;
    if (lower == "default") option.Default = true;
  }
  std::string label(labelPart);
  RE2::GlobalReplace(&label, kMarker, " ");
  option.Label = std::string(TrimUnicodeSpaceView(label));
  option.Description = std::string(description);
}

std::vector<TerminalInteractionOption> parseTerminalInteractionOptions(const std::vector<std::string>& lines,
                                                                       size_t from, size_t to) {
  std::vector<TerminalInteractionOption> options;
  for (size_t i = from; i < to; ++i) {
    if (auto numbered = MatchNumberedOption(lines[i])) {
      TerminalInteractionOption option;
      splitTerminalInteractionOptionText(numbered->label, option);
      if (option.Label.empty()) continue;
      option.ID = "opt_" + std::to_string(options.size() + 1);
      option.Label = SanitizeForLarkAudit(option.Label);
      option.Description = SanitizeForLarkAudit(option.Description);
      option.Input = numbered->number;
      options.push_back(std::move(option));
      continue;
    }
    // A wrapped or second line of an option's text belongs to its description.
    std::string_view trimmed = TrimUnicodeSpaceView(lines[i]);
    if (trimmed.empty() || options.empty()) continue;
    std::string& description = options.back().Description;
    if (!description.empty()) description.push_back(' ');
    description.append(SanitizeForLarkAudit(trimmed));
  }
  return options;
}

std::vector<TerminalInteractionOption> parseCodexResumeInteractionOptions(const std::vector<std::string>& lines,
                                                                          size_t from, size_t to) {
  static const RE2& kResumeRow = *new RE2(
      R"((?i)^\s*([❯›>]\s*)?((?:now|\d+\s*(?:s|m|h|d|w|mo|y)(?:\s+ago)?))\s+(.+?)\s*$)");
  struct ResumeRow {
    std::string when;
    std::string label;
    bool current = false;
  };
  std::vector<ResumeRow> rows;
  for (size_t i = from; i < to && rows.size() < kMaxOptions; ++i) {
    std::string mark;
    ResumeRow row;
    if (!RE2::PartialMatch(lines[i], kResumeRow, &mark, &row.when, &row.label)) continue;
    if (IsBlank(row.label)) continue;
    row.current = !IsBlank(mark);
    rows.push_back(std::move(row));
  }
  size_t cursor = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k].current) cursor = k;
  }
  std::vector<TerminalInteractionOption> options;
  for (size_t k = 0; k < rows.size(); ++k) {
    TerminalInteractionOption option;
    option.ID = "opt_" + std::to_string(k + 1);
    option.Label = SanitizeForLarkAudit(TrimUnicodeSpaceView(rows[k].label));
    option.Description = SanitizeForLarkAudit(TrimUnicodeSpaceView(rows[k].when));
    for (size_t n = k; n > cursor; --n) option.Input.append(kArrowDown);
    for (size_t n = k; n < cursor; ++n) option.Input.append(kArrowUp);
    option.SubmitWithEnter = true;
    option.Current = rows[k].current;
    options.push_back(std::move(option));
  }
  return options;
}

bool terminalInteractionOptionsSequential(const std::vector<TerminalInteractionOption>& options) {
  if (options.empty()) return false;
  int previous = 0;
  for (size_t i = 0; i < options.size(); ++i) {
    if (!isAllDigits(options[i].Input)) return false;
    int number = decimalValue(options[i].Input);
    if (number < 1) return false;
    if (i > 0 && number != previous + 1) return false;
    previous = number;
  }
  return true;
}

bool inputFitsKind(std::string_view kind, std::string_view input) {
  if (kind == kInteractionCodexModel) return IsCodexModelInteractionInput(input);
  if (kind == kInteractionCodexResume) return IsCodexResumeInteractionInput(input);
  return IsCodexReasoningInteractionInput(input);
}

}  // namespace

bool IsCodexModelInteractionInput(std::string_view input) {
  std::string text(TrimUnicodeSpaceView(replaceFullWidthSolidus(input)));
  return text == "/model" || text.starts_with("/model ");
}

bool IsCodexResumeInteractionInput(std::string_view input) {
  std::string text = ToLowerUnicode(TrimUnicodeSpaceView(input));
  return text == "/resume" || text.starts_with("/resume ");
}

bool IsCodexReasoningInteractionInput(std::string_view input) {
  if (IsCodexModelInteractionInput(input)) return true;
  std::string text(TrimUnicodeSpaceView(replaceFullWidthSolidus(input)));
  if (!isAllDigits(text)) return false;
  int row = decimalValue(text);
  return row >= 1 && row <= 20;
}

namespace {

// The picker on the trimmed lines of a screen; titleIndex is its title row.
std::optional<TerminalInteraction> detectOnLines(const std::vector<std::string>& lines, std::string_view idKey,
                                                 std::string_view input, int64_t notifyVersion,
                                                 int64_t snapshotVersion, size_t* titleIndex) {
  std::optional<MenuTitle> title = codexInteractionTitle(lines);
  if (!title || !inputFitsKind(title->kind, input)) return std::nullopt;

  size_t optionsFrom = title->index + 1;
  size_t optionsTo = lines.size();
  if (std::optional<size_t> footer = codexInteractionFooterIndex(lines, title->index)) {
    if (!CodexInteractionHasActiveTail(lines, *footer + 1)) return std::nullopt;
    optionsTo = *footer;
  } else {
    // The reasoning picker may be cut off at the screen's end: its last real
    // row must still be an option.
    if (title->kind != kInteractionCodexReasoning) return std::nullopt;
    std::optional<size_t> lastRow;
    for (size_t i = lines.size(); i-- > optionsFrom;) {
      if (!IsCodexInteractionStatusLine(lines[i])) {
        lastRow = i;
        break;
      }
    }
    if (!lastRow || !MatchNumberedOption(lines[*lastRow])) return std::nullopt;
    // The status lines under the last row are no part of its description.
    optionsTo = *lastRow + 1;
  }

  std::vector<TerminalInteractionOption> options;
  if (title->kind == kInteractionCodexResume) {
    options = parseCodexResumeInteractionOptions(lines, optionsFrom, optionsTo);
    if (options.empty()) return std::nullopt;
  } else {
    options = parseTerminalInteractionOptions(lines, optionsFrom, optionsTo);
    if (options.size() < 2 || !terminalInteractionOptionsSequential(options)) return std::nullopt;
  }
  if (options.size() > kMaxOptions) return std::nullopt;

  TerminalInteraction menu;
  menu.Fingerprint = TerminalInteractionFingerprint(title->kind, title->text, options);
  std::string idText(idKey);
  idText.push_back('\0');
  idText.append(std::to_string(notifyVersion));
  idText.push_back('\0');
  idText.append(menu.Fingerprint);
  menu.ID = "ti_" + crypto::Hex(crypto::Sha256(idText).substr(0, 10));
  menu.Kind = std::string(title->kind);
  menu.Title = SanitizeForLarkAudit(title->text);
  menu.NotifyVersion = notifyVersion;
  menu.SnapshotVersion = snapshotVersion;
  menu.Options = std::move(options);
  if (titleIndex) *titleIndex = title->index;
  return menu;
}

std::vector<std::string> trimmedLines(std::string_view screen) {
  std::string trimmed = TrimVisibleText(screen);
  if (trimmed.empty()) return {};
  return SplitVisibleLines(trimmed);
}

bool baseShowsModelPicker(std::string_view base) {
  std::vector<std::string> lines = trimmedLines(base);
  std::optional<TerminalInteraction> menu = detectOnLines(lines, "", "/model", 0, 0, nullptr);
  return menu && menu->Kind == kInteractionCodexModel;
}

// The picker this round's input opened on screen, a reasoning picker only
// when the round started from the model picker.
std::optional<TerminalInteraction> roundPicker(const std::vector<std::string>& lines, std::string_view base,
                                               std::string_view input, size_t* titleIndex) {
  std::optional<TerminalInteraction> menu = detectOnLines(lines, "", input, 0, 0, titleIndex);
  if (menu && menu->Kind == kInteractionCodexReasoning && !baseShowsModelPicker(base)) return std::nullopt;
  return menu;
}

}  // namespace

std::optional<TerminalInteraction> DetectCodexTerminalInteraction(std::string_view body, std::string_view idKey,
                                                                  std::string_view input, int64_t notifyVersion,
                                                                  int64_t snapshotVersion) {
  std::vector<std::string> lines = trimmedLines(body);
  if (lines.empty()) return std::nullopt;
  return detectOnLines(lines, idKey, input, notifyVersion, snapshotVersion, nullptr);
}

bool CodexReasoningPickerAllowed(const TerminalInteraction& menu, std::string_view base) {
  return menu.Kind != kInteractionCodexReasoning || baseShowsModelPicker(base);
}

std::string CodexTerminalInteractionVisibleBlock(std::string_view screen, std::string_view base,
                                                 std::string_view input) {
  std::vector<std::string> lines = trimmedLines(screen);
  size_t title = 0;
  if (lines.empty() || !roundPicker(lines, base, input, &title)) return "";
  return TrimVisibleText(JoinLines(lines, title, lines.size()));
}

bool CodexTerminalInteractionChangedSinceBaseline(std::string_view screen, std::string_view base,
                                                  std::string_view input) {
  std::optional<TerminalInteraction> now = DetectCodexTerminalInteraction(screen, "", input, 0, 0);
  if (!now) return false;
  std::optional<TerminalInteraction> before = DetectCodexTerminalInteraction(base, "", input, 0, 0);
  return !before || before->Kind != now->Kind || before->Fingerprint != now->Fingerprint;
}

bool CodexTerminalInteractionContextRejected(std::string_view screen, std::string_view base,
                                             std::string_view input) {
  std::vector<std::string> lines = trimmedLines(screen);
  std::optional<MenuTitle> title = codexInteractionTitle(lines);
  if (!title) return false;
  std::string_view opening = title->kind == kInteractionCodexModel    ? "/model"
                             : title->kind == kInteractionCodexResume ? "/resume"
                                                                      : "1";
  if (!detectOnLines(lines, "", opening, 0, 0, nullptr)) return false;
  if (!inputFitsKind(title->kind, input)) return true;
  return title->kind == kInteractionCodexReasoning && !baseShowsModelPicker(base);
}


}  // namespace kivo::screen
