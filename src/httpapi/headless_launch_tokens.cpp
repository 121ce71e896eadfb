/*
 * Tokens move through two containers under one mutex: Issue files a token with its time, Accept
 * shifts it to the used set, and Forget drops it from both.
 */
#include "httpapi/headless_launch_tokens.h"

#include "common/crypto.h"
#include "httpapi/random_token.h"

namespace kivo::httpapi {

Result<std::string> HeadlessLaunchTokens::Issue(Clock::time_point now) {
  auto token = RandomToken(32);
  if (!token) return Error::Wrap("headless launch token", token.error());
  std::lock_guard lk(mu_);
  pruneLocked(now);
  issued_[*token] = now;
  return *token;
}

bool HeadlessLaunchTokens::Accept(const std::string& token, Clock::time_point now) {
  if (token.empty()) return false;
  std::lock_guard lk(mu_);
  // Pruning first leaves the loop only tokens within their lifetime, so an expired one is simply
  // not found.
  pruneLocked(now);
  // Compared in constant time against every live token; there are only a few.
  for (auto it = issued_.begin(); it != issued_.end(); ++it) {
    if (crypto::ConstantTimeEqual(it->first, token)) {
      // The copy must precede the erase, which destroys the key that it->first refers to.
      used_.insert(it->first);
      issued_.erase(it);
      return true;
    }
  }
  return false;
}

bool HeadlessLaunchTokens::Used(const std::string& token) {
  std::lock_guard lk(mu_);
  return used_.count(token) != 0;
}

void HeadlessLaunchTokens::Forget(const std::string& token) {
  std::lock_guard lk(mu_);
  issued_.erase(token);
  used_.erase(token);
}

void HeadlessLaunchTokens::pruneLocked(Clock::time_point now) {
  // A token exactly 60 seconds old still passes.
  std::erase_if(issued_, [&](const auto& kv) { return now - kv.second > kLifetime; });
}

}  // namespace kivo::httpapi
