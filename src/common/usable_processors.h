#pragma once
// The processors this process may run on: its CPU affinity, not the machine's
// count. A service started under taskset or in a container limited to two
// processors sizes its thread pools for two, so its threads do not outnumber
// the processors they take turns on.

namespace kivo {

// At least 1.
int UsableProcessors();

}  // namespace kivo
