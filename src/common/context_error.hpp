// The shape of every start-up failure: what was being done, and the one cause.
#pragma once

#include <string>

namespace brimwick {

struct ContextError {
    std::string context;
    std::string cause;
};

}  // namespace brimwick
