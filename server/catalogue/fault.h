// What the catalogue's own checks found, as the code of their failures, so
// that the API can answer them without reading the text. Failures of the
// store and of system calls keep their own codes (SQLite's, errno), which
// are never negative.
#pragma once

namespace server::catalogue {

enum FaultCode : int {
  // The request's own content is at fault: a path that may not be stored,
  // an unknown column, a file that is no table.
  kRefusedInput = -1,
  // The run's row was gone by the time a write took its turn (a delete came first).
  kRunGone = -2,
  // A file kept changing while it was read; reading again may succeed.
  kChangedWhileRead = -3,
};

}  // namespace server::catalogue
