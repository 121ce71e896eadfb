#include "app/renderer_profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kivo::app {

Result<std::unique_ptr<RendererProfile>> RendererProfile::Create() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  std::string base = ec ? std::string("/tmp") : tmp.string();
  std::string pattern = base + "/kivo-headless-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return Error::New("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return std::unique_ptr<RendererProfile>(new RendererProfile(std::string(buf.data())));
}

RendererProfile::~RendererProfile() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kivo::app
