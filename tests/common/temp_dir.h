#pragma once
// A fresh directory under the system's temporary folder, removed with its content.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kivo::testing {

class TempDir {
 public:
  // The folder is named prefix-XXXXXX. Resolved: its path has the links of the
  // temporary folder resolved, as a shell reports its working folder.
  enum class Links { Kept, Resolved };
  explicit TempDir(const std::string& prefix = "kivo-test", Links links = Links::Kept) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = links == Links::Resolved ? std::filesystem::canonical(tmpl).string() : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string File(const std::string& name) const { return *this / name; }

 private:
  std::string path_;
};

}  // namespace kivo::testing
