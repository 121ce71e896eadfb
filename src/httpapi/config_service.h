#pragma once
// The settings view of the front. The application's settings service implements
// it (and, usually, SecurityConfigService as well); the configuration record and
// its routes join this interface when the configuration API is built.

namespace kivo::httpapi {

class ConfigService {
 public:
  virtual ~ConfigService() = default;

  // The console's first-use guide was finished (`onboarding_completed`); the
  // security status route reports its negation.
  virtual bool OnboardingCompleted() = 0;
};

}  // namespace kivo::httpapi
