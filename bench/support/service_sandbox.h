#pragma once
// A temporary HOME for a benchmark that runs the kivo executable: home/ and a
// bin/ that holds the shells and a systemctl that does nothing, so the
// service's autostart stays off the user's own service manager. Removed at
// the end unless KIVO_BENCH_KEEP=1, which keeps the service's folders and log
// for a look at a run that went wrong.

#include <string>

namespace kivo::bench {

class ServiceSandbox {
 public:
  // prefix names the folder under the temporary directory ("kivo-bench-chat").
  explicit ServiceSandbox(const std::string& prefix);
  ~ServiceSandbox();
  ServiceSandbox(const ServiceSandbox&) = delete;
  ServiceSandbox& operator=(const ServiceSandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string bin() const { return root_ + "/bin"; }
  // A program of this machine, found on the sandbox's search path.
  void LinkProgram(const std::string& path) const;

 private:
  std::string root_;
};

}  // namespace kivo::bench
