/*
 * Builds test Data frames whose nonce and 16-byte ciphertext are all set to one fill byte.
 */
#include "ops/ops_support.hpp"

namespace brimwick::ops {

Data data_frame(std::string_view room, Direction direction, uint64_t seq, uint8_t fill) {
    Data data;
    data.room_id = std::string(room);
    data.direction = direction;
    data.seq = seq;
    data.nonce.fill(fill);
    data.ciphertext.assign(16, fill);
    return data;
}

}  // namespace brimwick::ops
