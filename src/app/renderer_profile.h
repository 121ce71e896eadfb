#pragma once
// The throw-away profile folder of one headless renderer: made in the system's
// temporary folder as "kivo-headless-*", removed with its contents when the
// owner lets go of it.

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
  explicit RendererProfile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace kivo::app
