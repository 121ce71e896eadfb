/*
 * Turns the program's arguments into a StartupOptions record and builds the matching help text.
 * One table of options serves both jobs: the parser looks names up in it and the usage text lists
 * it. An accepted option is stored under its long name, so both spellings reach the same field,
 * and the first error ends the parse. The configuration directory is made absolute only after the
 * whole argument list has been accepted.
 */
#include "app/cli_options.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/env_bool.h"
#include "common/lexical_path.h"
#include "common/quoted_text.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

enum class Kind { Text, Bool };

struct Option {
  const char* name;
  const char* short_name;  // "" for none
  Kind kind;
  const char* usage;
};

// Help is not in this table: the parser answers it itself and UsageText adds its row. A new entry
// also needs a line in Set, or its value is accepted and then dropped.
constexpr Option kOptions[] = {
    {"port", "p", Kind::Text, "HTTP listen port"},
    {"config-dir", "", Kind::Text, "config file directory"},
    {"version", "v", Kind::Bool, "print version"},
    {"reset-settings-password", "", Kind::Bool, "reset the local settings password"},
    {"install-agent-hooks", "", Kind::Bool, "install Codex and Claude completion hooks"},
    {"no-open", "", Kind::Bool, "do not open the browser"},
};

// The long name of an option given by either of its names.
const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    // Dashes play no part in the lookup, so "-port" and "--p" both work, while "-pv" is one
    // unknown name and not two switches. Testing short_name first keeps an empty name from
    // matching an option that has no short one.
    if (name == o.name || (*o.short_name && name == o.short_name)) return &o;
  }
  return nullptr;
}

struct CommandHelp {
  const char* words;
  const char* usage;
};

constexpr CommandHelp kCommands[] = {
    {"kivo status", "show the running Kivo service and its Feishu/Lark connections"},
    {"kivo stop", "stop the running Kivo service"},
    {"kivo restart", "restart the running Kivo service in the background"},
    {"kivo --install-agent-hooks", "install Codex and Claude completion hooks, then exit"},
};

std::string PaddedTo(std::string text, size_t width) {
  // Text longer than width is not cut and still gets the two-blank gap.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text + "  ";
}

// Expects the long name. Text options read text and booleans read flag; a repeated option
// overwrites its earlier value.
void Set(StartupOptions& out, std::string_view name, const std::string& text, bool flag) {
  if (name == "port") out.Port = text;
  if (name == "config-dir") out.ConfigDir = text;
  if (name == "version") out.Version = flag;
  if (name == "reset-settings-password") out.ResetSettingsPassword = flag;
  if (name == "install-agent-hooks") out.InstallAgentHooks = flag;
  if (name == "no-open") out.NoOpen = flag;
}

}  // namespace

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

std::string UsageText() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option& o : kOptions) {
    std::string names = *o.short_name ? std::string("-") + o.short_name + ", --" + o.name : std::string("--") + o.name;
    if (o.kind == Kind::Text) names += " <text>";
    rows.emplace_back(std::move(names), o.usage);
  }
  rows.emplace_back("-h, --help", "print this help");
  size_t width = 0;
  for (const auto& [names, usage] : rows) width = std::max(width, names.size());
  // Options and commands share one width so that their descriptions line up. The longest entry,
  // "kivo --install-agent-hooks", has 26 characters, so each description starts after 2 + 26 + 2 =
  // 30.
  for (const CommandHelp& c : kCommands) width = std::max(width, std::string_view(c.words).size());

  std::string out =
      "Usage: kivo [options]\n"
      "       kivo status | stop | restart\n"
      "\n"
      "Without a command, kivo runs the service: the browser console on one HTTP port\n"
      "and the Feishu/Lark bots of its configuration.\n"
      "\n"
      "Options (one or two leading dashes; a value after a blank or \"=\"):\n";
  for (const auto& [names, usage] : rows) out += "  " + PaddedTo(names, width) + usage + "\n";
  out += "\nCommands:\n";
  for (const CommandHelp& c : kCommands) out += "  " + PaddedTo(c.words, width) + c.usage + "\n";
  return out;
}

Result<StartupOptions> ParseStartupOptions(const std::vector<std::string>& args, const std::string& cwd) {
  StartupOptions out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument is no option; it ends the loop and is reported below as left
    // over.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--config-dir=/a=b" gives "/a=b". "--port=" gives an empty
    // value that still counts as given, so no further argument is taken.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = Find(name);
    if (!option) {
      if (name == "help" || name == "h") return ErrHelp();
      return Error::New("flag provided but not defined: -" + name);
    }
    // A boolean does not take the next argument: in "--no-open false" the word "false" is left
    // over and becomes an error.
    if (option->kind == Kind::Bool) {
      bool flag = true;
      if (value) {
        auto parsed = ParseBoolWord(*value);
        if (!parsed) {
          return Error::New("invalid boolean value " + QuoteText(*value) + " for -" + name +
                            ": parse error");
        }
        flag = *parsed;
      }
      Set(out, option->name, "", flag);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "--port --version" stores "--version"
      // as the port.
      value = args[++i];
    }
    Set(out, option->name, *value, false);
  }
  if (i < args.size()) {
    std::string rest;
    for (size_t k = i; k < args.size(); ++k) rest += (k == i ? "" : " ") + args[k];
    return Error::New("unexpected arguments: " + rest);
  }

  out.ConfigDir = TrimUnicodeSpace(out.ConfigDir);
  if (!out.ConfigDir.empty() && out.ConfigDir.front() != '/') {
    if (cwd.empty()) return Error::New("config-dir " + out.ConfigDir + ": cannot find the working directory");
    out.ConfigDir = cwd + "/" + out.ConfigDir;
  }
  // An empty directory must stay empty, because that means the option was not given.
  if (!out.ConfigDir.empty()) out.ConfigDir = PathClean(out.ConfigDir);
  return out;
}

}  // namespace kivo::app
