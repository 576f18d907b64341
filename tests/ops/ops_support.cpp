#include "ops/ops_support.hpp"

namespace brimwick::ops {

std::string base64url(const Bytes32& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3f]);
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
    return out;
}

std::string describe(const ClientEvent& event) {
    using Kind = ClientEvent::Kind;
    switch (event.kind) {
        case Kind::Frame:
            if (auto* error = std::get_if<Error>(&event.frame)) return "error frame: " + error->message;
            return "frame #" + std::to_string(event.frame.index());
        case Kind::Undecodable: return "undecodable";
        case Kind::Text: return "text";
        case Kind::Closed: return "closed " + std::to_string(event.close_code) + " " + event.close_reason;
        case Kind::Ended: return "ended " + event.error;
        case Kind::TimedOut: return "timed out";
        case Kind::Failed: return "failed " + event.error;
    }
    return "?";
}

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
