/*
 * Keeps apart what the file holds and what this run put over it. Between stores both
 * configurations and lists the fields in which they differ, as indexes into one table of member
 * pointers. ForFile and Settle compare the running value with the stored override: equal means the
 * override stands, different means the value was changed since. Settle belongs after a successful
 * write, because it takes the running value as the file's own from then on.
 */
#include "app/config_overrides.h"

#include <algorithm>
#include <cstdint>
#include <variant>

namespace kivo::app {
namespace {

using FieldPtr = std::variant<std::string Config::*, bool Config::*, int64_t Config::*>;

struct OverridableField {
  const char* key;
  FieldPtr field;
};

// The keys that environment variables (and, for the port, the command line) set.
const std::vector<OverridableField>& Fields() {
  // Positions in this table are the indexes kept in fields_. The port must stay first, since
  // OverridePort uses index 0 for it.
  static const std::vector<OverridableField> fields = {
      {"port", &Config::Port},
      {"lark_app_id", &Config::LarkAppID},
      {"lark_app_secret", &Config::LarkAppSecret},
      {"lark_notify_receive_id", &Config::LarkNotifyReceiveID},
      {"lark_mention_enabled", &Config::LarkMentionEnabled},
      {"lark_default_session_name", &Config::LarkDefaultSessionName},
      {"lark_session_chat_prefix", &Config::LarkSessionChatPrefix},
      {"lark_ignore_message_prefix", &Config::LarkIgnoreMessagePrefix},
      {"lark_auto_summary_prompt", &Config::LarkAutoSummaryPrompt},
      {"headless_snapshot_timeout_ms", &Config::HeadlessSnapshotTimeoutMs},
      {"lark_notify_merge_wrapped_lines", &Config::LarkNotifyMergeWrappedLines},
      {"session_pre_start_command", &Config::SessionPreStartCommand},
  };
  return fields;
}

bool Same(const FieldPtr& f, const Config& a, const Config& b) {
  return std::visit([&](auto member) { return a.*member == b.*member; }, f);
}

void CopyField(const FieldPtr& f, const Config& from, Config& to) {
  std::visit([&](auto member) { to.*member = from.*member; }, f);
}

}  // namespace

ConfigOverrides ConfigOverrides::Between(const Config& file, const Config& effective) {
  ConfigOverrides o;
  o.file_ = file;
  o.overridden_ = effective;
  for (size_t i = 0; i < Fields().size(); ++i) {
    if (!Same(Fields()[i].field, file, effective)) o.fields_.push_back(i);
  }
  return o;
}

// The port is listed even when it equals the file's own, and goes to the front so that fields_
// stays in table order.
void ConfigOverrides::OverridePort(Config& effective, const std::string& port) {
  effective.Port = port;
  overridden_.Port = port;
  if (std::find(fields_.begin(), fields_.end(), size_t{0}) == fields_.end()) {
    fields_.insert(fields_.begin(), 0);
  }
}

// With 8080 in the file and an override of 9000, a running port of 9000 is written as 8080, but
// one changed to 9100 stays 9100.
Config ConfigOverrides::ForFile(const Config& effective) const {
  Config out = effective;
  for (size_t i : fields_) {
    const FieldPtr& f = Fields()[i].field;
    if (Same(f, effective, overridden_)) CopyField(f, file_, out);
  }
  return out;
}

void ConfigOverrides::Settle(const Config& effective) {
  std::erase_if(fields_, [&](size_t i) {
    const FieldPtr& f = Fields()[i].field;
    if (Same(f, effective, overridden_)) return false;
    CopyField(f, effective, file_);
    return true;
  });
}

std::vector<std::string> ConfigOverrides::Keys() const {
  std::vector<std::string> keys;
  for (size_t i : fields_) keys.push_back(Fields()[i].key);
  return keys;
}

}  // namespace kivo::app
