#pragma once
// Sign-in tokens of the service's own headless renderers. Each renderer launch
// gets a token of its own in its page address; the access gate accepts it once,
// within a minute of the launch, and the token is forgotten when the renderer
// exits. So an address seen in a process listing is worth nothing soon after.

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/error.h"

namespace kivo::httpapi {

class HeadlessLaunchTokens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{60};

  // A new token, valid for one sign-in within kLifetime from `now`.
  Result<std::string> Issue(Clock::time_point now = Clock::now());
  // True when the token was issued, is not older than kLifetime and was not
  // used before; it is used up by this call either way it is found.
  bool Accept(const std::string& token, Clock::time_point now = Clock::now());
  // Whether the token signed its renderer in; known until it is forgotten.
  bool Used(const std::string& token);
  // The renderer that held the token has exited.
  void Forget(const std::string& token);

 private:
  void pruneLocked(Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Clock::time_point> issued_;
  std::set<std::string> used_;  // as long as their renderers run
};

}  // namespace kivo::httpapi
