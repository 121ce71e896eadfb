#pragma once
// The locks no platform request may be made under: a session's lock, which
// guards its card state, and the notifier's bot-wide card-state lock (each a
// Mutex built with kRequestFree, common/mutex.h). Every thread that needs one
// of them would wait out the request's round trip; a session's card writes
// are ordered by its card-write queue instead.
//
// Builds other than Release (KIVO_LOCK_CHECKS) count, per thread, the
// request-free locks the thread holds, and every HTTP request's entry
// (CheckNoRequestFreeLockHeld, called by HttpDo) ends the process with a
// message naming the request when the count is not zero. Release builds
// count nothing.

#include <string_view>

namespace kivo {

#ifdef KIVO_LOCK_CHECKS
inline constexpr bool kLockChecks = true;
#else
inline constexpr bool kLockChecks = false;
#endif

// How many request-free locks the calling thread holds (0 in Release builds).
int RequestFreeLocksHeld();
// Counts a request-free lock taken (+1) or let go (-1) by the calling thread.
void NoteRequestFreeLock(int delta);
// Aborts, naming request, when the calling thread holds a request-free lock
// (in builds that count them).
void CheckNoRequestFreeLockHeld(std::string_view request);

}  // namespace kivo
