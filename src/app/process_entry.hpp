// The process from its arguments to its exit status: the command line, the runtime, start-up and
// the mode loop, and the report on standard error.
#pragma once

#include "core/runtime.hpp"

namespace tarnwell::app {

// Returns the exit status: the parser's own after help, version or a usage error; 1 with
// "Failed building the Runtime: <why>" on standard error when no worker thread can be started;
// otherwise 0, or 1 after the failure report. A note on log lines that could not be written
// follows once the screen is gone. The runtime is left alive on return: its abandoned tasks
// still own their frames, so the caller ends the process without tearing them down (_exit).
int run_process(int argc, const char* const* argv, core::RuntimeOptions runtime_options = {});

}  // namespace tarnwell::app
