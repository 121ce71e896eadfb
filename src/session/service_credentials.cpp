/*
 * Lists the three LARK_ variables that a launched program's environment must leave out.
 */
#include "session/service_credentials.h"

namespace kivo::session {

LaunchEnvironment WithoutServiceCredentials() {
  LaunchEnvironment env;
  env.unset = {"LARK_APP_ID", "LARK_APP_SECRET", "LARK_NOTIFY_RECEIVE_ID"};
  return env;
}

}  // namespace kivo::session
