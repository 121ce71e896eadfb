#pragma once
// The settings service: owner of the one in-memory configuration and of the file
// it came from while the service runs. Every HTTP front reads and saves the
// settings (ConfigService) and keeps the settings password (SecurityConfigService)
// through it; the bot service works on the same record under the same lock.
//
// Invariant: after every operation that returned success, the file (less this
// run's overrides) and the record in memory hold the same configuration. An
// operation that fails leaves file, record and the main runtime as they were.
//
// The access gate reads the password record on every request of every front,
// so that read never takes the settings lock: a copy of it, kept beside the
// record under a lock of its own, changes whenever the record does.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/config_file.h"
#include "app/service_reply_bridge.h"
#include "app/settings_service_apply.h"
#include "httpapi/config_service.h"
#include "httpapi/security_config_service.h"
#include "session/manager.h"

namespace kivo::app {

// Re-applies every bot's effective configuration after a settings change; the
// bot service implements it. Called with the settings lock held.
class BotReapplier {
 public:
  virtual ~BotReapplier() = default;
  virtual Error ApplyGlobal(const Config& cfg) = 0;
};

// Writes the running configuration to path without this run's overrides.
using ConfigSaver = std::function<Error(const std::string& path, const Config& effective,
                                        ConfigOverrides& overrides)>;

class AppConfigService final : public httpapi::ConfigService, public httpapi::SecurityConfigService {
 public:
  // loaded is the configuration as the start-up loaded and migrated it; the
  // main runtime (manager and bridge, which may be absent) already runs with it.
  AppConfigService(std::string path, LoadedConfig loaded, std::shared_ptr<session::Manager> manager,
                   std::shared_ptr<ReplyBridge> bridge, RuntimeApplyDeps deps,
                   ConfigSaver save = SaveConfigFile);

  httpapi::RuntimeConfig GetRuntimeConfig() override;
  Result<httpapi::RuntimeConfig> UpdateRuntimeConfig(const httpapi::RuntimeConfig& req) override;
  bool OnboardingCompleted() override;

  httpapi::SettingsSecurity GetSettingsSecurity() override;
  Error UpdateSettingsSecurity(const httpapi::SettingsSecurity& record) override;
  Result<bool> InitializeSettingsSecurity(const httpapi::SettingsSecurity& record) override;

  // Set once the bot service has started; until then an update re-applies no bot.
  void SetBots(std::shared_ptr<BotReapplier> bots);
  // Switches automatic start with the user's session; until set, a changed
  // auto_start_enabled is stored without switching anything.
  void SetAutoStart(std::function<Error(bool on)> fn);

  // A copy of the current record.
  Config Current();

  // The bot service keeps its records inside this service's record and works
  // on it under the settings lock, which it takes through SettingsLock.
  std::mutex& SettingsLock() { return mu_; }
  // Expects the settings lock held.
  const Config& RecordLocked() const { return cfg_; }
  // Expects the settings lock held. Writes cfg to the file (less this run's
  // overrides) without making it the record.
  Error WriteConfigLocked(const Config& cfg);
  // Expects the settings lock held.
  void ReplaceRecordLocked(Config cfg) { SetRecordLocked(std::move(cfg)); }
  // Expects the settings lock held. JSON names of the keys this run overrides.
  std::vector<std::string> OverriddenKeysLocked() const { return overrides_.Keys(); }
  const std::shared_ptr<session::Manager>& MainManager() const { return manager_; }
  const std::shared_ptr<ReplyBridge>& MainBridge() const { return bridge_; }
  const RuntimeApplyDeps& ApplyDeps() const { return deps_; }

 private:
  // Expects mu_ held. Stores the password fields of record in a copy of the
  // configuration and makes it the record only once the file holds it.
  Error StoreSecurityLocked(const httpapi::SettingsSecurity& record);
  // Expects mu_ held. Puts the main runtime back to cfg_ after a failed update.
  void RestoreRuntimeLocked(bool credentials_changed);
  // Expects mu_ held. Makes cfg the record and its password fields the gate's copy.
  void SetRecordLocked(Config cfg);

  std::shared_ptr<BotReapplier> bots_;
  std::mutex mu_;  // the settings lock
  std::string path_;
  Config cfg_;
  std::mutex securityMu_;  // held only to copy security_, never across other work
  httpapi::SettingsSecurity security_;
  ConfigOverrides overrides_;
  std::shared_ptr<session::Manager> manager_;
  std::shared_ptr<ReplyBridge> bridge_;
  std::function<Error(bool)> auto_start_;
  RuntimeApplyDeps deps_;
  ConfigSaver save_;
};

// The settings view of a record: every key as stored, the agent list migrated
// on a copy, the detected console address, the agents found on this machine.
// The app secret stays in the record; the JSON answer leaves it out.
httpapi::RuntimeConfig RuntimeConfigFromConfig(const Config& cfg, const RuntimeApplyDeps& deps);

// Labels and paths trimmed; each path absolute and an existing directory; no
// label or path twice. The result has every `default` flag cleared.
Result<std::vector<WorkspaceOption>> ValidateWorkspaceOptions(const std::vector<WorkspaceOption>& options);

}  // namespace kivo::app
