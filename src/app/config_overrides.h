#pragma once
// Values that the environment or the command line put into the running configuration.
// They hold for this run only: a save writes the file's own value for every key that
// still holds its override, so a secret or a port given for one run never lands in
// the file.

#include <string>
#include <vector>

#include "app/config.h"

namespace kivo::app {

class ConfigOverrides {
 public:
  ConfigOverrides() = default;

  // Every key that may be overridden and differs between the file's own values and
  // the running ones.
  static ConfigOverrides Between(const Config& file, const Config& effective);

  // The command line's port for this run.
  void OverridePort(Config& effective, const std::string& port);

  // What a save writes: effective, with the file's value for each key that still
  // holds its override. A key changed since (through the settings) keeps the change.
  Config ForFile(const Config& effective) const;

  // After a save of effective: keys that no longer hold their override are the
  // owner's from now on.
  void Settle(const Config& effective);

  // JSON names of the overridden keys, in file order.
  std::vector<std::string> Keys() const;

 private:
  Config file_;
  Config overridden_;
  std::vector<size_t> fields_;  // indexes into the table of keys that may be overridden
};

}  // namespace kivo::app
