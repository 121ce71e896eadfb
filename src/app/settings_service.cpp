/*
 * Holds the configuration record and the guarded ways to read and replace it. A password change
 * goes through StoreSecurityLocked, which builds a copy, writes it to the file and only then swaps
 * it in with SetRecordLocked. mu_ guards the record, the overrides and the late-set hooks, while
 * securityMu_ guards just the password copy. Code that needs both takes mu_ first, and
 * GetSettingsSecurity takes securityMu_ alone, so the two cannot deadlock.
 */
#include "app/settings_service.h"

#include "app/service_agent_detection.h"
#include "common/log.h"
#include "common/strings.h"

namespace kivo::app {

AppConfigService::AppConfigService(std::string path, LoadedConfig loaded,
                                   std::shared_ptr<session::Manager> manager,
                                   std::shared_ptr<ReplyBridge> bridge, RuntimeApplyDeps deps,
                                   ConfigSaver save)
    : path_(std::move(path)),
      cfg_(std::move(loaded.Effective)),
      overrides_(std::move(loaded.Overrides)),
      manager_(std::move(manager)),
      bridge_(std::move(bridge)),
      deps_(std::move(deps)),
      save_(save ? std::move(save) : ConfigSaver(SaveConfigFile)) {
  // Read from cfg_, because loaded.Effective has already been moved from by now.
  security_ = {cfg_.SettingsPasswordHash, cfg_.SettingsPasswordSkipped, cfg_.SettingsAuthVersion};
  if (!deps_.detect_agents) {
    deps_.detect_agents = [](const std::vector<AgentConfig>& agents) {
      return DetectAvailableAgentOptions(agents);
    };
  }
}

void AppConfigService::SetBots(std::shared_ptr<BotReapplier> bots) {
  std::lock_guard lk(mu_);
  bots_ = std::move(bots);
}

void AppConfigService::SetAutoStart(std::function<Error(bool)> fn) {
  std::lock_guard lk(mu_);
  auto_start_ = std::move(fn);
}

Config AppConfigService::Current() {
  std::lock_guard lk(mu_);
  return cfg_;
}

Error AppConfigService::WriteConfigLocked(const Config& cfg) { return save_(path_, cfg, overrides_); }

httpapi::RuntimeConfig AppConfigService::GetRuntimeConfig() {
  std::lock_guard lk(mu_);
  return RuntimeConfigFromConfig(cfg_, deps_);
}

bool AppConfigService::OnboardingCompleted() {
  std::lock_guard lk(mu_);
  return cfg_.OnboardingCompleted;
}

// Also the way a finished settings save becomes the record, so the password copy is refreshed
// there too. Assigning cfg_ elsewhere would leave the access gate answering from the old password
// fields.
void AppConfigService::SetRecordLocked(Config cfg) {
  cfg_ = std::move(cfg);
  std::lock_guard lk(securityMu_);
  security_ = {cfg_.SettingsPasswordHash, cfg_.SettingsPasswordSkipped, cfg_.SettingsAuthVersion};
}

httpapi::SettingsSecurity AppConfigService::GetSettingsSecurity() {
  std::lock_guard lk(securityMu_);
  return security_;
}

Error AppConfigService::StoreSecurityLocked(const httpapi::SettingsSecurity& record) {
  Config next = cfg_;
  next.SettingsPasswordHash = TrimUnicodeSpace(record.PasswordHash);
  next.SettingsPasswordSkipped = record.Skipped;
  // A version of 0 or -3 is stored as 1, while 4 stays 4.
  next.SettingsAuthVersion = record.AuthVersion <= 0 ? 1 : record.AuthVersion;
  if (Error err = save_(path_, next, overrides_)) return err;
  SetRecordLocked(std::move(next));
  return Error();
}

Error AppConfigService::UpdateSettingsSecurity(const httpapi::SettingsSecurity& record) {
  std::lock_guard lk(mu_);
  return StoreSecurityLocked(record);
}

// False means a password already exists and nothing was written; an error means the save failed. A
// record that merely skipped the password has an empty hash, so it can still be initialized.
Result<bool> AppConfigService::InitializeSettingsSecurity(const httpapi::SettingsSecurity& record) {
  std::lock_guard lk(mu_);
  // Checked and stored under one lock: of two set-ups arriving together, the
  // second finds the first one's password.
  if (!TrimUnicodeSpace(cfg_.SettingsPasswordHash).empty()) return false;
  if (Error err = StoreSecurityLocked(record)) return err;
  return true;
}

// With credentials_changed set, the bridge is stopped and given the old credentials again;
// otherwise its connection is left running.
void AppConfigService::RestoreRuntimeLocked(bool credentials_changed) {
  if (!manager_) return;
  // cfg_ ran before this update began, so it applies again; a failure here
  // would leave the runtime between the two, which the log must tell.
  if (Error err = ApplyRuntimeConfig(*manager_, bridge_, credentials_changed, cfg_, deps_)) {
    log::Printf("settings rollback failed: {}", err.message());
  }
}

}  // namespace kivo::app
