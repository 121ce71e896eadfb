/*
 * Builds a throwaway folder tree for a benchmark and removes it when the object is destroyed. The
 * constructor creates bin before it links the shells, because LinkProgram needs that folder to
 * exist.
 */
#include "service_sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kivo::bench {

ServiceSandbox::ServiceSandbox(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  root_ = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(root_ + "/home");
  std::filesystem::create_directories(bin());
  std::ofstream(bin() + "/systemctl") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin() + "/systemctl").c_str(), 0755);
  for (const char* shell : {"/bin/sh", "/bin/bash"}) LinkProgram(shell);
}

ServiceSandbox::~ServiceSandbox() {
  if (const char* keep = std::getenv("KIVO_BENCH_KEEP"); keep != nullptr && std::string(keep) == "1") {
    std::fprintf(stderr, "kept %s\n", root_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ServiceSandbox::LinkProgram(const std::string& path) const {
  // Failures end in ec and are dropped. Links go by file name alone, so linking /usr/bin/bash
  // after /bin/bash leaves the first link in place.
  std::error_code ec;
  std::filesystem::create_symlink(path, bin() + "/" + std::filesystem::path(path).filename().string(), ec);
}

}  // namespace kivo::bench
