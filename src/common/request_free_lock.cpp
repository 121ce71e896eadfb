#include "common/request_free_lock.h"

#include <cstdio>
#include <cstdlib>

namespace kivo {

namespace {
thread_local int tHeld = 0;
}  // namespace

int RequestFreeLocksHeld() { return tHeld; }

void NoteRequestFreeLock(int delta) { tHeld += delta; }

void CheckNoRequestFreeLockHeld(std::string_view request) {
  if constexpr (kLockChecks) {
    if (tHeld == 0) return;
    // Straight to stderr: the logger may itself be what the lock guards.
    std::fprintf(stderr, "platform request made while %d request-free lock(s) held: %.*s\n", tHeld,
                 static_cast<int>(request.size()), request.data());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace kivo
