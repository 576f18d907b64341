/*
 * Turns a captured exception into a single WARN line. exception_text rethrows it to read what(),
 * and log_failure puts the caller's label before it.
 */
#include "log/log_failure.hpp"

#include "log/log.hpp"

namespace brimwick {

std::string exception_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void log_failure(std::string_view what, const std::exception_ptr& failure) {
    if (!failure) return;
    std::string line(what);
    line.append(" failed: ").append(exception_text(failure));
    log_warn(line);
}

}  // namespace brimwick
