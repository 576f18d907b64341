/*
 * Parses client frames into messages: feed() points the reader at freshly read bytes, then next()
 * is called until it yields nullopt, each call checking one header, unmasking the payload in place
 * and returning a control frame, a complete message or a Fragment. While nothing is carried over,
 * bytes are parsed where they lie in the caller's buffer. An incomplete frame, or whatever
 * keep_input() is asked to keep, is copied into Carry::partial, and the payload of a fragmented
 * message is gathered in Carry::fragments. Carry is allocated on first need and dropped once it
 * holds nothing. After a violation is recorded, every later next() returns it again.
 */
#include "websocket/frame_reader.hpp"

#include <cstring>
#include <string_view>

#include "common/utf8_validate.hpp"

namespace brimwick::ws {

namespace {

constexpr std::size_t kMaskBytes = 4;

bool is_control(uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_known(uint8_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
        case Opcode::Continuation:
        case Opcode::Text:
        case Opcode::Binary:
        case Opcode::Close:
        case Opcode::Ping:
        case Opcode::Pong:
            return true;
    }
    return false;
}

uint64_t read_big_endian(const uint8_t* p, std::size_t bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

// XORs the payload with the client's key, eight bytes at a time where it can.
void unmask(uint8_t* p, std::size_t length, const uint8_t key[kMaskBytes]) {
    // The four-byte key is repeated twice. Each word starts at a multiple of 8, so key byte 0
    // lines up with it, and memcpy keeps the bytes in memory order on any host.
    uint8_t wide_key[8];
    for (std::size_t i = 0; i < 8; ++i) wide_key[i] = key[i % kMaskBytes];
    uint64_t k;
    std::memcpy(&k, wide_key, 8);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        word ^= k;
        std::memcpy(p + i, &word, 8);
    }
    // The last 0 to 7 bytes take the key by position: with length 11, bytes 8, 9 and 10 use key
    // bytes 0, 1 and 2.
    for (; i < length; ++i) p[i] ^= key[i % kMaskBytes];
}

}  // namespace

bool is_valid_close_code(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Allocated on first need, so a connection whose frames arrive whole never allocates one.
FrameReader::Carry& FrameReader::carry() {
    if (!carry_) carry_ = std::make_unique<Carry>();
    return *carry_;
}

void FrameReader::release_carry_if_empty() {
    if (carry_ && carry_->partial.empty() && carry_->fragments.empty() && !carry_->fragmented) carry_.reset();
}

void FrameReader::feed(std::span<uint8_t> received) {
    if (partial_empty()) {
        input_ = received;
        return;
    }
    auto& partial = carry_->partial;
    // A frame is incomplete, so the new bytes continue it: they are appended, and parsing resumes
    // from the start of the carried copy.
    partial.insert(partial.end(), received.begin(), received.end());
    input_ = std::span<uint8_t>(partial);
}

Result<std::optional<Message>, Violation> FrameReader::fail(uint16_t code, std::string_view what) {
    // Stored so that each later next() returns the same violation; clearing the input drops any
    // pointer into the caller's buffer.
    failed_ = Violation{code, what};
    input_ = {};
    return unexpected(*failed_);
}

// Keeps what is left of the input for the next feed; only an incomplete frame is
// ever left, so a connection whose frames arrive whole keeps nothing.
void FrameReader::keep_unparsed_tail(std::size_t frame_size_hint) {
    // input_ points into partial when this round of parsing began from carried bytes; otherwise it
    // points into the caller's buffer, which may be reused after this call.
    const bool from_partial = !partial_empty() && input_.data() >= carry_->partial.data() &&
                              input_.data() <= carry_->partial.data() + carry_->partial.size();
    if (from_partial) {
        auto& partial = carry_->partial;
        // Drops the frames already parsed from the front, leaving only the incomplete one.
        partial.erase(partial.begin(), partial.begin() + (input_.data() - partial.data()));
        if (partial.empty()) std::vector<uint8_t>().swap(partial);
    } else if (!input_.empty()) {
        carry().partial.assign(input_.begin(), input_.end());
    }
    input_ = {};
    // Reserving the whole frame once avoids repeated growth while a large frame arrives over many
    // reads.
    if (!partial_empty() && frame_size_hint > carry_->partial.size()) carry_->partial.reserve(frame_size_hint);
    release_carry_if_empty();
}

void FrameReader::keep_input() {
    if (failed_ || input_.empty()) return;
    const bool from_partial = !partial_empty() && input_.data() >= carry_->partial.data() &&
                              input_.data() <= carry_->partial.data() + carry_->partial.size();
    if (from_partial) {
        auto& partial = carry_->partial;
        partial.erase(partial.begin(), partial.begin() + (input_.data() - partial.data()));
    } else {
        carry().partial.assign(input_.begin(), input_.end());
    }
    // Unlike keep_unparsed_tail, this leaves input_ pointing at the copy, so the next call to
    // next() resumes from it.
    input_ = std::span<uint8_t>(carry_->partial);
}

Result<std::optional<Message>, Violation> FrameReader::next() {
    if (failed_) return unexpected(*failed_);
    // The previous assembled message pointed into fragments and was valid only until this call, so
    // its storage is freed now.
    if (release_fragments_) {
        std::vector<uint8_t>().swap(carry_->fragments);
        release_fragments_ = false;
        release_carry_if_empty();
    }
    for (;;) {
        if (input_.size() < 2) {
            keep_unparsed_tail(0);
            return std::optional<Message>();
        }
        const uint8_t* head = input_.data();
        const bool fin = (head[0] & 0x80) != 0;
        const uint8_t opcode = head[0] & 0x0F;
        if ((head[0] & 0x70) != 0) return fail(kCloseProtocolError, "reserved bits set");
        if (!is_known(opcode)) return fail(kCloseProtocolError, "unknown opcode");
        if ((head[1] & 0x80) == 0) return fail(kCloseProtocolError, "unmasked frame from a client");
        const bool control = is_control(opcode);
        if (control && !fin) return fail(kCloseProtocolError, "fragmented control frame");
        const auto op = static_cast<Opcode>(opcode);
        if (op == Opcode::Continuation && !in_fragmented_message()) {
            return fail(kCloseProtocolError, "continuation frame without a message");
        }
        if ((op == Opcode::Text || op == Opcode::Binary) && in_fragmented_message()) {
            return fail(kCloseProtocolError, "new message inside a fragmented one");
        }

        const uint8_t short_length = head[1] & 0x7F;
        const std::size_t extra = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        if (control && short_length > kMaxControlPayload) return fail(kCloseProtocolError, "control frame too long");
        const std::size_t header_size = 2 + extra + kMaskBytes;
        if (input_.size() < 2 + extra) {
            keep_unparsed_tail(0);
            return std::optional<Message>();
        }
        uint64_t length = extra == 0 ? short_length : read_big_endian(head + 2, extra);
        // Lengths must use the shortest form: 100 sent in the two-byte form, or 65535 in the
        // eight-byte form, is refused.
        if ((extra == 2 && length < 126) || (extra == 8 && length <= 0xFFFF)) {
            return fail(kCloseProtocolError, "frame length not in its shortest form");
        }
        if (extra == 8 && (length >> 63) != 0) return fail(kCloseProtocolError, "frame length out of range");
        const std::size_t assembled = in_fragmented_message() ? carry_->fragments.size() : 0;
        // assembled never exceeds the bound, because every part added was checked here, so the
        // subtraction cannot wrap. With a bound of 1000 and 600 bytes assembled, a 401-byte frame
        // is refused from its header alone.
        if (!control && length > max_message_bytes_ - assembled) return fail(kCloseMessageTooBig, "message too big");

        const std::size_t frame_size = header_size + static_cast<std::size_t>(length);
        if (input_.size() < frame_size) {
            keep_unparsed_tail(frame_size);
            return std::optional<Message>();
        }
        uint8_t* payload_start = input_.data() + header_size;
        const auto payload_length = static_cast<std::size_t>(length);
        // Unmasking happens in place, which is why the input span is mutable; the key follows the
        // length fields.
        unmask(payload_start, payload_length, head + 2 + extra);
        std::span<const uint8_t> payload(payload_start, payload_length);
        input_ = input_.subspan(frame_size);

        switch (op) {
            case Opcode::Ping:
                return std::optional<Message>(Message{MessageKind::Ping, payload, {}, {}});
            case Opcode::Pong:
                return std::optional<Message>(Message{MessageKind::Pong, payload, {}, {}});
            case Opcode::Close: {
                if (payload.empty()) return std::optional<Message>(Message{MessageKind::Close, payload, {}, {}});
                if (payload.size() == 1) return fail(kCloseProtocolError, "close frame with a one-byte payload");
                const auto code = static_cast<uint16_t>(read_big_endian(payload.data(), 2));
                if (!is_valid_close_code(code)) return fail(kCloseProtocolError, "invalid close code");
                auto reason = payload.subspan(2);
                if (!is_valid_utf8(reason)) return fail(kCloseInvalidPayload, "close reason is not valid UTF-8");
                std::string_view reason_text(reinterpret_cast<const char*>(reason.data()), reason.size());
                return std::optional<Message>(Message{MessageKind::Close, payload, code, reason_text});
            }
            case Opcode::Text:
            case Opcode::Binary:
                if (!fin) {
                    // The first frame of a fragmented message. Its payload is copied because the
                    // bytes it lies in may be overwritten before the message completes, and
                    // parsing goes on with the next frame.
                    carry().fragmented = op;
                    carry_->fragments.assign(payload.begin(), payload.end());
                    continue;
                }
                if (op == Opcode::Text && !is_valid_utf8(payload)) {
                    return fail(kCloseInvalidPayload, "text message is not valid UTF-8");
                }
                return std::optional<Message>(
                    Message{op == Opcode::Text ? MessageKind::Text : MessageKind::Binary, payload, {}, {}});
            case Opcode::Continuation: {
                auto& fragments = carry_->fragments;
                fragments.insert(fragments.end(), payload.begin(), payload.end());
                const bool text = *carry_->fragmented == Opcode::Text;
                if (!fin) {
                    return std::optional<Message>(Message{MessageKind::Fragment, payload, {}, {},
                                                          text ? MessageKind::Text : MessageKind::Binary});
                }
                // The message is finished, so the next frame may start a new one. The next call
                // frees the fragments, once the caller is done with this payload.
                carry_->fragmented.reset();
                release_fragments_ = true;
                if (text && !is_valid_utf8(fragments)) return fail(kCloseInvalidPayload, "text message is not valid UTF-8");
                return std::optional<Message>(
                    Message{text ? MessageKind::Text : MessageKind::Binary, fragments, {}, {}});
            }
        }
        return fail(kCloseProtocolError, "unknown opcode");
    }
}

}  // namespace brimwick::ws
