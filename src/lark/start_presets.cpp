// Start presets: code lists, template variables, rendering and typing.

#include "lark/start_presets.h"

#include <cstdio>

#include "common/shell_quote.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "session/launcher.h"
#include "session/runtime_session.h"

namespace kivo::lark {

namespace {

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Digits and single dashes, starting with a digit and not ending in a dash:
// the numeric lists older configurations wrote ("1-3-5").
bool isLegacyNumericPresetCodeList(const std::string& text) {
  if (text.empty() || !isASCIIDigit(text.front()) || text.back() == '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      if (text[i - 1] == '-') return false;
    } else if (!isASCIIDigit(c)) {
      return false;
    }
  }
  return true;
}

bool isPresetCodeSeparator(char32_t c) { return c == U'+' || c == U',' || c == U'，' || c == U'＋'; }

bool holdsLineSpace(const std::string& piece) {
  return piece.find_first_of(" \t\r\n") != std::string::npos;
}

bool isSlugKept(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isASCIIDigit(static_cast<char>(c)) ||
         c == '_' || c == '-';
}

}  // namespace

std::vector<std::string> SplitPresetCodes(const std::string& text) {
  const std::string list = TrimUnicodeSpace(text);
  if (list.empty()) return {};
  std::vector<std::string> pieces;
  if (isLegacyNumericPresetCodeList(list) && list.find('-') != std::string::npos) {
    size_t start = 0;
    for (size_t dash; (dash = list.find('-', start)) != std::string::npos; start = dash + 1) {
      pieces.push_back(list.substr(start, dash - start));
    }
    pieces.push_back(list.substr(start));
  } else {
    std::string current;
    for (size_t at = 0; at < list.size();) {
      const UTF8Char ch = DecodeUTF8Char(list, at);
      if (ch.Valid && isPresetCodeSeparator(ch.Code)) {
        if (!current.empty()) pieces.push_back(std::move(current));
        current.clear();
      } else {
        current.append(list, at, ch.Size);
      }
      at += ch.Size;
    }
    if (!current.empty()) pieces.push_back(std::move(current));
  }
  for (std::string& piece : pieces) {
    piece = TrimUnicodeSpace(piece);
    // One bad piece makes the word something other than a code list.
    if (piece.empty() || holdsLineSpace(piece)) return {};
  }
  return pieces;
}

std::string FormatPresetTimestamp(std::time_t t, long utc_offset_seconds) {
  const std::time_t shifted = t + utc_offset_seconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char base[64];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (utc_offset_seconds == 0) return std::string(base) + "Z";
  const long east = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", utc_offset_seconds < 0 ? '-' : '+', east / 3600,
                (east % 3600) / 60);
  return std::string(base) + zone;
}

std::string LocalPresetTimestamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return FormatPresetTimestamp(t, local.tm_gmtoff);
}

PresetVars SessionStartPresetVars(const std::string& codes, const session::Session& s, std::time_t now) {
  const std::string timestamp = LocalPresetTimestamp(now);
  const std::string slug = SlugForShellPath(s.Name);
  return {
      {"session_name", ShellQuote(s.Name)},     {"session_name_raw", s.Name},
      {"session_id", ShellQuote(s.ID)},         {"session_id_raw", s.ID},
      {"preset_codes", ShellQuote(codes)},      {"preset_codes_raw", codes},
      {"timestamp", ShellQuote(timestamp)},     {"timestamp_raw", timestamp},
      {"session_name_slug", ShellQuote(slug)},  {"session_name_slug_raw", slug},
  };
}

PresetVars SessionStartPresetVars(const std::string& codes, const session::Session& s) {
  return SessionStartPresetVars(codes, s, std::time(nullptr));
}

std::string RenderSessionStartPresetCommand(const std::string& command_template, const PresetVars& vars) {
  std::string out;
  out.reserve(command_template.size());
  const std::string_view tpl = command_template;
  size_t at = 0;
  while (at < tpl.size()) {
    const size_t open = tpl.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    const size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    // The name runs to the first "}}"; "{{{{x}}" is "{{" and then "{{x}}".
    const std::string_view name = tpl.substr(open + 2, close - open - 2);
    if (auto it = vars.find(std::string(name)); it != vars.end()) {
      out += it->second;
      at = close + 2;
    } else {
      out += '{';
      at = open + 1;
    }
  }
  out.append(tpl.substr(at));
  return out;
}

std::string SlugForShellPath(const std::string& name) {
  const std::string trimmed = TrimUnicodeSpace(name);
  if (trimmed.empty()) return "session";
  std::string slug;
  bool inRun = false;
  for (unsigned char c : trimmed) {
    if (isSlugKept(c)) {
      slug += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      slug += '-';
      inRun = true;
    }
  }
  const size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

Error RunSessionPresetCommands(const std::shared_ptr<session::RuntimeSession>& rt,
                               const std::vector<std::string>& templates, const PresetVars& vars) {
  if (!rt) return Error::New("runtime not found");
  for (const std::string& tpl : templates) {
    std::string command = RenderSessionStartPresetCommand(tpl, vars);
    if (TrimUnicodeSpace(command).empty()) continue;
    rt->RecordShellCommandForRecovery(command);
    if (command.back() != '\r' && command.back() != '\n') command += '\r';
    auto terminal = rt->GetTerminal();
    if (!terminal) return session::ErrClosedPipe();
    if (auto wrote = terminal->Write(command); !wrote) return wrote.error();
  }
  return Error();
}

}  // namespace kivo::lark
