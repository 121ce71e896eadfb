/*
 * Keeps one registry pointer behind a mutex. Callers receive their own shared copy, so a registry
 * replaced meanwhile lives until they let go of it.
 */
#include "session/message_registry.h"

#include <mutex>
#include <utility>

namespace kivo::session {

namespace {
std::mutex g_mu;
std::shared_ptr<MessageRegistry> g_default;
}  // namespace

void SetDefaultMessageRegistry(std::shared_ptr<MessageRegistry> registry) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_default = std::move(registry);
}

std::shared_ptr<MessageRegistry> DefaultMessageRegistry() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_default;
}

}  // namespace kivo::session
