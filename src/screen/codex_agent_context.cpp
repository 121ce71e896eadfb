/*
 * Finds the directory, model and reasoning effort that a Codex session shows on a terminal screen.
 * DetectCodexTerminalAgentContext first looks for the banner with its "model:" and "directory:"
 * rows, and falls back to a one-line status form when these are incomplete. Both ways split the
 * model text with SplitCodexModelAndReasoning and pass directory and model through
 * SanitizeForLarkAudit. CompactTerminalDirectory works apart from them and writes the home
 * directory at the start of a path as "~".
 */
#include "screen/codex_agent_context.h"

#include <cstdlib>
#include <vector>

#include "common/strings.h"
#include "screen/email_redaction.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::screen {

namespace {

constexpr size_t kContextRows = 80;

// Removes the box frame around a row: "│ model: gpt-5 │" becomes "model: gpt-5".
std::string cleanTerminalContextLine(std::string_view line) {
  std::string_view t = TrimUnicodeSpaceView(line);
  t = TrimChars(t, U"│┃| ");
  return std::string(TrimUnicodeSpaceView(t));
}

// The value of "key: value" when the key matches (any case) and a value follows.
std::optional<std::string> terminalContextLineValue(std::string_view line, std::string_view key) {
  // Only the first colon separates, so a value may contain colons itself.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!EqualIgnoringASCIICase(TrimUnicodeSpaceView(line.substr(0, colon)), key)) return std::nullopt;
  std::string_view value = TrimUnicodeSpaceView(line.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Strips the punctuation around a word and lowers its case, so "(High)," becomes "high".
std::string normalizeCodexReasoningToken(std::string_view word) {
  std::string_view t = TrimUnicodeSpaceView(word);
  t = TrimChars(t, U" \t()[]{}.,:;");
  return ToLowerUnicode(t);
}

// An empty result means that the token is no effort word. The whole token must match, so a model
// name such as "gpt-5-codex-max" is not taken for "max".
std::string reasoningLabel(std::string_view token) {
  if (token == "low") return "Low";
  if (token == "med" || token == "medium") return "Medium";
  if (token == "high") return "High";
  if (token == "max") return "Max";
  if (token == "ultra") return "Ultra";
  if (token == "minimal") return "Minimal";
  if (token == "xhigh" || token == "x-high" || token == "extrahigh" || token == "extra-high") return "Extra high";
  return "";
}

bool looksLikeCodexModel(std::string_view model) {
  std::string t = ToLowerUnicode(model);
  return t.starts_with("gpt-") || t.starts_with("o1") || t.starts_with("o3") || t.starts_with("o4") ||
         Contains(t, "codex");
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string collapsed = CollapseWhiteSpace(text);
  size_t pos = 0;
  while (pos < collapsed.size()) {
    size_t sp = collapsed.find(' ', pos);
    out.push_back(collapsed.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  return out;
}

// Reads rows such as "gpt-5 high fast · ~/src" from the bottom up, so the lowest match wins.
// Ordinary text can contain a dot too, hence the further demands: the word "fast", a known model
// name, an effort, and a directory starting with "~" or "/".
std::optional<TerminalAgentContext> detectCodexStatusLineContext(const std::vector<std::string>& lines) {
  static constexpr std::string_view kDot = "·";
  for (size_t i = lines.size(); i-- > 0;) {
    std::string line = cleanTerminalContextLine(lines[i]);
    size_t dot = line.rfind(kDot);
    if (dot == std::string::npos) continue;
    std::string_view before = TrimUnicodeSpaceView(std::string_view(line).substr(0, dot));
    if (!Contains(ToLowerUnicode(before), "fast")) continue;
    CodexModelAndReasoning split = SplitCodexModelAndReasoning(before);
    // The dot takes more than one byte in UTF-8, so its full size is skipped.
    std::string_view directory = TrimUnicodeSpaceView(std::string_view(line).substr(dot + kDot.size()));
    if (split.model.empty() || split.reasoning.empty() || !looksLikeCodexModel(split.model)) continue;
    if (!directory.starts_with('~') && !directory.starts_with('/')) continue;
    return TerminalAgentContext{SanitizeForLarkAudit(directory), SanitizeForLarkAudit(split.model), split.reasoning};
  }
  return std::nullopt;
}

}  // namespace

// The first effort word ends the model name, and what follows it is dropped: "gpt-5 high fast"
// gives "gpt-5" and "High". If the text starts with an effort word the model is empty, which both
// callers here reject.
CodexModelAndReasoning SplitCodexModelAndReasoning(std::string_view text) {
  std::vector<std::string> ws = words(text);
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string token = normalizeCodexReasoningToken(ws[i]);
    std::string label = reasoningLabel(token);
    // "extra high" written as two words is recognised by looking one word ahead; "extra" alone
    // stays part of the model.
    if (label.empty() && token == "extra" && i + 1 < ws.size() && normalizeCodexReasoningToken(ws[i + 1]) == "high") {
      label = "Extra high";
    }
    if (label.empty()) continue;
    std::string model;
    for (size_t j = 0; j < i; ++j) {
      if (j > 0) model.push_back(' ');
      model += ws[j];
    }
    return {model, label};
  }
  // With no effort word the whole text is the model and the reasoning stays empty.
  return {TrimUnicodeSpace(text), ""};
}

std::optional<TerminalAgentContext> DetectCodexTerminalAgentContext(std::string_view screen) {
  std::vector<std::string> all = SplitVisibleLines(screen);
  // Only the last 80 rows count; a shorter screen is taken whole.
  std::vector<std::string> lines(all.size() > kContextRows ? all.end() - kContextRows : all.begin(), all.end());
  bool header = false;
  std::optional<std::string> model;
  std::optional<std::string> directory;
  for (const std::string& raw : lines) {
    std::string line = cleanTerminalContextLine(raw);
    if (line.empty()) continue;
    if (Contains(ToLowerUnicode(line), "openai codex")) header = true;
    // A later row replaces an earlier one, so the values lowest on the screen win.
    if (auto v = terminalContextLineValue(line, "model")) model = std::move(v);
    if (auto v = terminalContextLineValue(line, "directory")) directory = std::move(v);
  }
  // The banner text must be present as well, so that "model:" and "directory:" rows in other
  // output are not enough. Unlike the status line, this form may lack an effort.
  if (header && model && directory) {
    CodexModelAndReasoning split = SplitCodexModelAndReasoning(*model);
    if (!split.model.empty()) {
      return TerminalAgentContext{SanitizeForLarkAudit(*directory), SanitizeForLarkAudit(split.model),
                                  split.reasoning};
    }
  }
  return detectCodexStatusLineContext(lines);
}

std::string CompactTerminalDirectory(std::string_view path, std::string_view home) {
  std::string_view p = TrimUnicodeSpaceView(path);
  std::string_view h = TrimUnicodeSpaceView(home);
  if (h.empty()) return std::string(p);
  if (p == h) return "~";
  // The slash check keeps "/home/dev2" from being shortened for the home "/home/dev", while
  // "/home/dev/src" becomes "~/src".
  if (p.size() > h.size() && p.starts_with(h) && p[h.size()] == '/') return "~" + std::string(p.substr(h.size()));
  return std::string(p);
}

std::string CompactTerminalDirectory(std::string_view path) {
  const char* home = std::getenv("HOME");
  // Without HOME the home is ".", which leaves an absolute path unshortened.
  return CompactTerminalDirectory(path, home ? std::string_view(home) : std::string_view("."));
}

}  // namespace kivo::screen
