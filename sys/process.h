// Running an external program and waiting for it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace sys {

// Starts `name` found through PATH (entries in order, an empty entry meaning
// the working directory; the first file that is not a directory and has an
// execute bit wins; a name holding "/" is used as it stands) with argument
// zero the bare name and `args` after it. No shell; standard input, output
// and error on /dev/null; the server's environment and working directory.
// The child is killed when the server ends (SIGKILL), so no program of a
// server gone on running outlives it.
// Waits for the exit; succeeds on exit status 0. Failure texts: "exit status N", "signal: killed",
// `exec: "name": executable file not found in $PATH`, or "start PATH: reason".
// Safe to call from many threads at once.
base::Status runProgram(const std::string& name, const std::vector<std::string>& args);

}  // namespace sys
