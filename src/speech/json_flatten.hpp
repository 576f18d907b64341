// Deep nesting in a JSON text, made shallow for a parser that recurses once per level.
// A container that opens below a given number of enclosing ones is replaced by a flat
// array of its scalars (object keys included) once its brackets, commas and colons
// have been checked here; the scalars keep their bytes, so the parser still judges
// every one of them. What a reader sees at the shallower levels does not change, and
// the text is valid JSON after the change exactly when it was before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brimwick {

// nullopt when no container opens inside `depth` enclosing ones (the text can be
// parsed as it is); otherwise the text with every such container flattened, or the
// reason the structure of one of them is broken. Time and memory are linear in the
// text's length, whatever its nesting.
Result<std::optional<std::string>, std::string> flatten_deep_json(std::string_view text, std::size_t depth);

}  // namespace brimwick
