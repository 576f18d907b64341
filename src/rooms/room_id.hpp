// The room identifier rule shared by the relay session and the speech-URL endpoint.
#pragma once

#include <cstddef>
#include <string_view>

namespace brimwick {

inline constexpr size_t kMaxRoomIdBytes = 256;

// 1 to 256 bytes, each an ASCII letter or digit, '-', '.', '_' or '~'. Room ids are
// compared byte for byte, so nothing is normalised.
bool is_valid_room_id(std::string_view room_id);

}  // namespace brimwick
