#include "app/cli_options.h"

#include <optional>

#include "app/env_bool.h"
#include "common/lexical_path.h"
#include "common/quoted_text.h"
#include "common/strings.h"

namespace kivo::app {
namespace {

enum class Kind { Text, Bool };

struct Option {
  const char* name;
  Kind kind;
};

constexpr Option kOptions[] = {
    {"port", Kind::Text},
    {"p", Kind::Text},
    {"config-dir", Kind::Text},
    {"version", Kind::Bool},
    {"v", Kind::Bool},
    {"reset-settings-password", Kind::Bool},
    {"install-agent-hooks", Kind::Bool},
    {"no-open", Kind::Bool},
};

const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

void Set(StartupOptions& out, std::string_view name, const std::string& text, bool flag) {
  if (name == "port" || name == "p") out.Port = text;
  if (name == "config-dir") out.ConfigDir = text;
  if (name == "version" || name == "v") out.Version = flag;
  if (name == "reset-settings-password") out.ResetSettingsPassword = flag;
  if (name == "install-agent-hooks") out.InstallAgentHooks = flag;
  if (name == "no-open") out.NoOpen = flag;
}

}  // namespace

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

Result<StartupOptions> ParseStartupOptions(const std::vector<std::string>& args, const std::string& cwd) {
  StartupOptions out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Error::New("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = Find(name);
    if (!option) {
      if (name == "help" || name == "h") return ErrHelp();
      return Error::New("flag provided but not defined: -" + name);
    }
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
      Set(out, name, "", flag);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::New("flag needs an argument: -" + name);
      value = args[++i];
    }
    Set(out, name, *value, false);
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
  if (!out.ConfigDir.empty()) out.ConfigDir = PathClean(out.ConfigDir);
  return out;
}

}  // namespace kivo::app
