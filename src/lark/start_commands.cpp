// A chat's start command: its keyword, the session name and the preset codes.

#include <array>

#include "common/strings.h"
#include "common/utf8.h"
#include "lark/reply_bridge.h"
#include "lark/start_presets.h"

namespace kivo::lark {

namespace {

// Tried in this order; each matches alone or followed by one ASCII space.
constexpr std::array<std::string_view, 4> kStartKeywords = {"/start", "/new", "新会话", "开始"};

// The text's last word (words end at Unicode white space) and how many
// words the text holds.
struct LastWord {
  std::string_view Word;
  int Words = 0;
};

LastWord lastWordOf(std::string_view text) {
  LastWord out;
  size_t at = 0, wordStart = 0;
  bool inWord = false;
  while (at < text.size()) {
    const UTF8Char ch = DecodeUTF8Char(text, at);
    const bool space = ch.Valid && IsUnicodeSpace(ch.Code);
    if (space && inWord) {
      out.Word = text.substr(wordStart, at - wordStart);
      ++out.Words;
      inWord = false;
    } else if (!space && !inWord) {
      wordStart = at;
      inWord = true;
    }
    at += ch.Size;
  }
  if (inWord) {
    out.Word = text.substr(wordStart);
    ++out.Words;
  }
  return out;
}

}  // namespace

LarkStartCommand LarkReplyBridge::ParseLarkStartCommand(const std::string& text) const {
  const std::string trimmed = TrimUnicodeSpace(text);
  for (std::string_view keyword : kStartKeywords) {
    const std::string_view t = trimmed;
    if (t != keyword && !(t.size() > keyword.size() && t.substr(0, keyword.size()) == keyword &&
                          t[keyword.size()] == ' ')) {
      continue;
    }
    auto [name, codes] = SplitSessionNameAndPresetCodes(TrimUnicodeSpace(t.substr(keyword.size())));
    if (!name.empty()) return {name, codes, true};
    if (std::string fallback = settings_.DefaultStartSessionName(); !fallback.empty()) return {fallback, codes, true};
    // A bare keyword without a default name is ordinary input for the agent.
    return {};
  }
  return {};
}

std::pair<std::string, std::string> LarkReplyBridge::SplitSessionNameAndPresetCodes(const std::string& text) const {
  const std::string trimmed = TrimUnicodeSpace(text);
  if (HasNamePreset(trimmed)) return {trimmed, ""};
  // A lone word is always a name: codes only ever follow one.
  const LastWord last = lastWordOf(trimmed);
  if (last.Words >= 2 && IsStartPresetCodeExpression(std::string(last.Word))) {
    return {TrimUnicodeSpace(std::string_view(trimmed).substr(0, trimmed.size() - last.Word.size())),
            std::string(last.Word)};
  }
  return {trimmed, ""};
}

bool LarkReplyBridge::HasNamePreset(const std::string& text) const {
  const std::string name = TrimUnicodeSpace(text);
  if (name.empty()) return false;
  return settings_.NamePresets().count(name) > 0;
}

bool LarkReplyBridge::IsStartPresetCodeExpression(const std::string& word) const {
  const std::vector<std::string> codes = SplitPresetCodes(word);
  if (codes.empty()) return false;
  const std::map<std::string, LarkStartPreset> presets = settings_.StartPresets();
  for (const std::string& code : codes) {
    if (code != kWorkspaceOnlyPresetCode && presets.count(code) == 0) return false;
  }
  return true;
}

}  // namespace kivo::lark
