#pragma once
// Talking to a registered service over its control route on the loopback
// address, and telling a service that is gone from one that is only slow.

#include <chrono>
#include <string>

#include "app/runtime_record.h"
#include "common/error.h"

namespace kivo::app {

// GET /api/runtime on 127.0.0.1 at the record's port with its control token.
// An equal instance id succeeds and fills record.Bots; another id is "runtime
// instance changed"; another status "runtime status <code> <reason>"; a
// transport failure is returned as it is.
Error ProbeRuntime(RuntimeRecord& record, std::chrono::milliseconds timeout);

// True only when a connection to 127.0.0.1:port is refused (nothing listens).
// A connection that is accepted, or that does not finish in time, is no refusal.
bool PortRefusesConnection(const std::string& port, std::chrono::milliseconds timeout);

// True when no process with this id exists any more.
bool ProcessGone(int pid);

}  // namespace kivo::app
