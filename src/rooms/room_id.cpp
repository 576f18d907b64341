/*
 * Accepts a room id only when it has 1 to kMaxRoomIdBytes bytes, each from a fixed ASCII set.
 */
#include "rooms/room_id.hpp"

namespace brimwick {

bool is_valid_room_id(std::string_view room_id) {
    // Size counts bytes, so 256 bytes pass and 257 fail.
    if (room_id.empty() || room_id.size() > kMaxRoomIdBytes) return false;
    for (const char c : room_id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace brimwick
