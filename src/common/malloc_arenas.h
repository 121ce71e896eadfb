#pragma once
// The service runs many short-lived threads (card hand-offs, frame workers,
// timers); the C library gives threads that meet a busy allocator arenas of
// their own, up to eight per core, and memory freed in one of them stays with
// it. Under a chat load that freed memory, not what is in use, is most of
// what the process holds, so the service caps the arenas.

#include <string>

namespace kivo {

// The arenas the service allows itself.
inline constexpr int kServiceMallocArenas = 2;

// Caps the allocator's arenas at kServiceMallocArenas, unless the user chose a
// cap with MALLOC_ARENA_MAX (envArenaMax: its value, empty when unset). Call
// it before the service starts its threads. False when the allocator refused.
bool CapMallocArenas(const std::string& envArenaMax);

}  // namespace kivo
