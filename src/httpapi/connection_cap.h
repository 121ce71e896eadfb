#pragma once
// How many connections the server keeps open at once. Each holds a
// descriptor (and, while it waits for a request, a thread), so the cap stays
// well below the process's open-file limit; a share of it is kept for
// loopback peers, so that the local agents and the console still get through
// while connections from elsewhere fill the rest.

#include <cstddef>
#include <cstdint>

namespace kivo::httpapi {

struct ConnectionCap {
  size_t total = 0;   // every open connection, loopback ones included
  size_t remote = 0;  // connections from other hosts
};

// The cap for wanted connections in a process allowed open_file_limit
// descriptors: a quarter of them (at least 64) stays for the store, the
// terminals and the log.
ConnectionCap ConnectionCapFor(size_t wanted, uint64_t open_file_limit);
// The open-file limit of this process (its soft limit).
uint64_t OpenFileLimit();

// Whether one more connection may be served, given the connections open now
// and how many of them come from other hosts.
bool AdmitConnection(const ConnectionCap& cap, size_t open, size_t open_remote, bool loopback);

}  // namespace kivo::httpapi
