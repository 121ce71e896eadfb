#pragma once
// Which descriptors of this service a program it starts receives: the standard
// three only. Libraries open some of theirs without close-on-exec (the network
// sockets among them), and a shell or browser holding one would keep a
// connection of the service alive after the service let go of it.

#include "common/error.h"

namespace kivo {

// Marks every descriptor from first up close-on-exec. For the child between
// fork and exec: no allocation, no lock, only system calls. Marking rather than
// closing keeps the child's own report pipe usable until the exec succeeds.
void CloseOnExecFrom(int first) noexcept;

// Marks one descriptor close-on-exec.
Error SetCloseOnExec(int fd);

}  // namespace kivo
