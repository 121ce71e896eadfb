#pragma once
// The settings password record and the service that stores it. The settings
// service of the application implements the interface; the HTTP front keeps
// nothing of its own between requests and reads the record afresh each time.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kivo::httpapi {

struct SettingsSecurity {
  // "pbkdf2-sha256$<iterations>$<salt>$<key>"; empty while no password is set.
  // Never serialised into an answer.
  std::string PasswordHash;
  bool Skipped = false;  // carried through unchanged; the front always writes false
  // Generation of the password; every cookie names it. 0 or less is read as 1.
  int64_t AuthVersion = 0;
};

class SecurityConfigService {
 public:
  virtual ~SecurityConfigService() = default;

  virtual SettingsSecurity GetSettingsSecurity() = 0;
  // Stores hash, skipped flag and version.
  virtual Error UpdateSettingsSecurity(const SettingsSecurity& record) = 0;
  // The first password: stores record only while no password exists (the stored
  // hash is empty after trimming), in one step under the service's lock, so that
  // of two set-ups arriving together exactly one wins. Returns false, storing
  // nothing, when a password exists already.
  virtual Result<bool> InitializeSettingsSecurity(const SettingsSecurity& record) = 0;
};

}  // namespace kivo::httpapi
