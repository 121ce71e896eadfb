#pragma once
// The throw-away profile folder of one headless renderer: made in the system's
// temporary folder as "kivo-headless-XXXXXX", removed with its contents when
// the owner lets go of it. The owner holds a lock on the folder for as long as
// it lives, so that a service starting later can tell the folders that a
// killed one left behind from those still in use.

#include <memory>
#include <string>

#include "common/error.h"

namespace kivo::app {

class RendererProfile {
 public:
  static Result<std::unique_ptr<RendererProfile>> Create();
  ~RendererProfile();
  RendererProfile(const RendererProfile&) = delete;
  RendererProfile& operator=(const RendererProfile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  RendererProfile(std::string path, int lock_fd) : path_(std::move(path)), lockFd_(lock_fd) {}
  std::string path_;
  int lockFd_;  // the folder itself, locked
};

// Removes the profile folders in the temporary folder that nothing owns any
// more: only folders of this user named like ours, whose lock no live service
// holds and which no live process names as its profile (--user-data-dir). Each
// removal is logged.
void RemoveStaleRendererProfiles();

}  // namespace kivo::app
