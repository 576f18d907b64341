// The server side of RFC 6455 framing after the handshake: what a client sends is
// parsed here (masking, fragmentation, control frames, UTF-8 on text and close
// reasons, a bound on message size), what the server sends is framed by
// frame_writer.hpp. No I/O: the session feeds in the bytes it read and writes out
// the bytes it is given, so one system call can carry many frames each way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/utf8_validate.hpp"

namespace brimwick::ws {

enum class Opcode : uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Close status codes the server itself sends when a peer breaks the protocol.
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseMessageTooBig = 1009;

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

// Fragment is not a message: it reports a continuation frame that leaves its message
// unfinished, so that the caller can charge for frames that a peer could otherwise
// send without end (a message that never completes costs nothing when it completes).
enum class MessageKind : uint8_t { Binary, Text, Ping, Pong, Close, Fragment };

// One complete message or control frame, or a Fragment. `payload` (and `close_reason`)
// point into the reader's input or its own storage: valid until the next call to the
// reader. A Fragment's payload is that frame's own part of the message.
struct Message {
    MessageKind kind;
    std::span<const uint8_t> payload;
    std::optional<uint16_t> close_code;  // Close only: absent when the peer sent none
    std::string_view close_reason;       // Close only
    MessageKind fragment_of = MessageKind::Binary;  // Fragment only: Binary or Text
};

// A broken frame or message: the connection must be failed with `close_code`.
struct Violation {
    uint16_t close_code;
    std::string_view what;  // for log lines
};

class FrameReader {
public:
    // `max_message_bytes` bounds a whole message, fragments together; a frame that
    // would exceed it is refused from its header, before its payload arrives.
    explicit FrameReader(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

    // Hands over freshly read bytes. The reader may unmask them in place and keeps a
    // copy only of a frame that is not complete yet, so the caller's buffer can be a
    // scratch buffer shared with other connections.
    void feed(std::span<uint8_t> received);

    // Copies what has not been parsed yet into the reader's own storage, so that the
    // caller may stop calling next() for now, reuse its buffer, and go on later with
    // next() (before any further feed).
    void keep_input();
    // Whether bytes fed so far are still to be parsed (a further message may follow).
    bool has_input() const { return !input_.empty(); }

    // The next message, nullopt when the bytes fed so far hold no further complete
    // one, or the violation that ends the connection (the reader stays failed).
    Result<std::optional<Message>, Violation> next();

    // Bytes held for incomplete frames and fragmented messages (zero between messages
    // on a connection whose frames arrive whole).
    std::size_t held_bytes() const {
        return carry_ ? sizeof(Carry) + carry_->partial.capacity() + carry_->fragments.capacity() : 0;
    }

private:
    // What a connection keeps between reads: only while a frame is incomplete or a
    // fragmented message is being assembled, so an idle connection holds none of it.
    struct Carry {
        std::vector<uint8_t> partial;    // an incomplete frame carried over between reads
        std::vector<uint8_t> fragments;  // payload of a fragmented message so far
        std::optional<Opcode> fragmented;  // the opcode of the message being assembled
    };

    Result<std::optional<Message>, Violation> fail(uint16_t code, std::string_view what);
    void keep_unparsed_tail(std::size_t frame_size_hint);
    Carry& carry();
    void release_carry_if_empty();
    bool partial_empty() const { return !carry_ || carry_->partial.empty(); }
    bool in_fragmented_message() const { return carry_ && carry_->fragmented; }

    std::size_t max_message_bytes_;
    std::span<uint8_t> input_;  // what next() parses: the caller's bytes or the carried ones
    std::unique_ptr<Carry> carry_;
    bool release_fragments_ = false;  // the last message returned was assembled
    std::optional<Violation> failed_;
};

// True when the close status code may appear in a Close frame on the wire.
bool is_valid_close_code(uint16_t code);

// The check the reader applies to text messages and close reasons, named here for
// callers that test the reader against it.
using brimwick::is_valid_utf8;

}  // namespace brimwick::ws
