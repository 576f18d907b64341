// The process: the runtime, the start-up sequence in its fixed order, the error
// report and the exit status. Holds no state once serving has begun.
#pragma once

#include <string>

#include "common/context_error.hpp"

namespace brimwick {

// Exit statuses besides the command line's 0 and 2.
inline constexpr int kStartupFailedExitStatus = 1;
inline constexpr int kRuntimeFailedExitStatus = 101;

// "Error: {context}\n\nCaused by:\n    {cause}", each line of the cause indented.
std::string error_report(const ContextError& error);

// Builds the runtime, runs the start-up sequence on it and, if it ever ends, returns
// the exit status. While the relay serves, this never returns.
int run_process(int argc, const char* const* argv);

}  // namespace brimwick
