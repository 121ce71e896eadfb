/*
 * Takes Config's member initialisers and adds the normalised drop-line rules they leave empty.
 */
#include "app/config.h"

#include "app/config_drop_rules.h"

namespace kivo::app {

Config DefaultConfig() {
  Config cfg;
  cfg.LarkNotifyDropLineRules = NormalizeLarkNotifyDropLineRules(DefaultLarkNotifyDropLineRules());
  return cfg;
}

}  // namespace kivo::app
