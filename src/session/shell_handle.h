#pragma once
// What a launch hands to the runtime: the shell's terminal and its process.

#include <memory>
#include <utility>

#include "session/launcher.h"
#include "session/pty_terminal.h"
#include "session/shell_process.h"

namespace kivo::session {

class ShellHandle final : public ProcessHandle {
 public:
  ShellHandle(std::shared_ptr<PtyTerminal> term, std::shared_ptr<ShellProcess> process)
      : term_(std::move(term)), process_(std::move(process)) {}

  std::shared_ptr<Waiter> Process() override { return process_; }
  std::shared_ptr<Terminal> GetTerminal() override { return term_; }

 private:
  std::shared_ptr<PtyTerminal> term_;
  std::shared_ptr<ShellProcess> process_;
};

}  // namespace kivo::session
