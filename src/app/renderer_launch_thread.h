#pragma once
// The one thread that forks every renderer. A renderer is killed when its
// parent ends, and the kernel ties that death signal to the thread that forked
// it, not to the process: forked from a hook's or a request's thread, the
// renderer would be killed as soon as that thread ended. This thread lives as
// long as the process, so the signal fires when the service dies and not before.

#include <functional>

namespace kivo::app {

// Runs fork_fn on the launch thread and returns once it has run. fork_fn must be
// quick (a fork, not a wait): every renderer start passes through here.
void RunOnRendererLaunchThread(const std::function<void()>& fork_fn);

}  // namespace kivo::app
