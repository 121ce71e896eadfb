#pragma once
// The settings' environment check: whether this machine can run the
// service's features, step by step. The application implements the checker.

#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "httpapi/config_service.h"

namespace kivo::httpapi {

struct EnvironmentCheckStep {
  std::string ID;
  std::string Name;
  std::string Status;  // "ok", "warning" or "error"
  std::string Message;
};

// JSON {"ok", "steps", "checked_at"}; ok is false when a step is an "error".
struct EnvironmentCheckResult {
  bool OK = false;
  std::vector<EnvironmentCheckStep> Steps;
  std::string Checked;  // UTC, RFC 3339 with whole seconds
};

Json EnvironmentCheckResultToJson(const EnvironmentCheckResult& r);

class EnvironmentChecker {
 public:
  virtual ~EnvironmentChecker() = default;
  // Never changes the settings; every failure is a step's status.
  virtual EnvironmentCheckResult Check(const Context& ctx, const RuntimeConfig& cfg,
                                       const std::string& dataDir) = 0;
};

}  // namespace kivo::httpapi
