// The status document served on "/": which server and relay protocol this is, and
// the oldest clients it still accepts. Constants of the build; no state involved.
#pragma once

#include <string_view>

#include "common/http_reply.hpp"

namespace brimwick {

inline constexpr std::string_view kServerVersion = "v0.1.2";
inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kMinGuiVersion = "0.1.5";
inline constexpr std::string_view kMinCliVersion = "0.1.2";

// Compact JSON, keys in a fixed order; clients compare it byte for byte.
std::string_view status_document();

// 200, application/json, the status document.
HttpReply status_handler();

}  // namespace brimwick
