// Failures with no caller left to hear them: a background tick or a connection task
// that threw. Each becomes one WARN line; none is dropped without a word.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace brimwick {

// what() of a std::exception, "unknown exception" for anything else.
std::string exception_text(const std::exception_ptr& failure);

// WARN "{what} failed: {exception text}"; nothing when `failure` is null.
void log_failure(std::string_view what, const std::exception_ptr& failure);

// Runs `step`; whatever it throws is logged with log_failure and goes no further, so
// a periodic task survives one bad tick. Returns whether the step completed.
template <typename Step>
bool run_logging_failure(std::string_view what, Step&& step) {
    try {
        step();
        return true;
    } catch (...) {
        log_failure(what, std::current_exception());
        return false;
    }
}

}  // namespace brimwick
