/*
 * Keeps one shared error value each for closed pipes and end of output.
 */
#include "session/launcher.h"

namespace kivo::session {

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

}  // namespace kivo::session
