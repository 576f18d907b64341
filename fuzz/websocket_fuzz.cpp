// FrameReader on arbitrary client bytes, fed the way reads arrive: cut into pieces the
// input chooses, each piece in a buffer of its own that is scribbled over and freed
// once next() has been drained, so a reader that kept pointing into an earlier read
// trips ASan. Beyond not crashing:
//  - no message is larger than the bound (or 125 bytes, for a control frame);
//  - text and close reasons are valid UTF-8 by an independent check, close codes are
//    ones a peer may send, and a close's code and reason are what its payload holds;
//  - a violation carries 1002, 1007 or 1009 and a description, and once failed the
//    reader stays failed, whatever is fed after;
//  - fed in one piece, the bytes give the messages and the violation that a plain
//    whole-stream reading of the framing rules gives;
//  - the same bytes fed in one piece give the same messages, the same violation, and
//    the same answer to whether anything is still held, as when fed in pieces;
//  - is_valid_utf8 and is_valid_close_code agree with the independent checks.
// Input: byte 0 picks the message bound (that many bytes, 64 KiB from 250 up), byte 1
// (mod 8) how many piece lengths follow (a zero length is an empty read); the lengths
// are used in turn until the rest, the stream itself, is used up.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "websocket/frame_reader.hpp"

namespace {

using namespace brimwick::ws;

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "websocket_fuzz: %s\n", what);
    std::abort();
}

// Well-formed UTF-8 by the table of valid byte ranges, written apart from the reader's.
bool reference_utf8(std::span<const uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        uint8_t low = 0x80;
        uint8_t high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            length = 3;
        } else if (b == 0xED) {
            length = 3, high = 0x9F;
        } else if (b == 0xF0) {
            length = 4, low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            length = 4;
        } else if (b == 0xF4) {
            length = 4, high = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// The codes a peer may put in a Close: the registered ones with a meaning on the wire,
// and the ranges left to libraries and applications.
bool reference_close_code(uint16_t code) {
    static constexpr uint16_t kRegistered[] = {1000, 1001, 1002, 1003, 1007, 1008,
                                               1009, 1010, 1011, 1012, 1013, 1014};
    for (uint16_t c : kRegistered) {
        if (code == c) return true;
    }
    return code >= 3000 && code <= 4999;
}

struct Event {
    MessageKind kind;
    std::vector<uint8_t> payload;
    std::optional<uint16_t> close_code;
    std::string close_reason;
    MessageKind fragment_of = MessageKind::Binary;
    bool operator==(const Event&) const = default;
};

struct Run {
    std::vector<Event> events;
    std::optional<uint16_t> violation;
    bool holds_bytes = false;
};

void check_message(const Message& m, std::size_t max_message_bytes) {
    const bool data = m.kind == MessageKind::Text || m.kind == MessageKind::Binary ||
                      m.kind == MessageKind::Fragment;
    if (data && m.payload.size() > max_message_bytes)
        property_failed("message larger than the bound");
    if (!data && m.payload.size() > kMaxControlPayload)
        property_failed("control frame over 125 bytes");
    if (m.kind == MessageKind::Text && !reference_utf8(m.payload))
        property_failed("text that is not UTF-8");
    if (m.kind != MessageKind::Close) {
        if (m.close_code || !m.close_reason.empty())
            property_failed("close fields on a message that is no close");
        return;
    }
    if (m.payload.empty()) {
        if (m.close_code || !m.close_reason.empty())
            property_failed("close code or reason out of an empty close");
        return;
    }
    if (m.payload.size() == 1) property_failed("close with a one-byte payload accepted");
    if (!m.close_code) property_failed("close payload without its code");
    if (*m.close_code != ((m.payload[0] << 8) | m.payload[1]))
        property_failed("close code is not the payload's");
    if (!reference_close_code(*m.close_code)) property_failed("close code a peer may not send");
    const auto reason = m.payload.subspan(2);
    if (m.close_reason.size() != reason.size() ||
        (!reason.empty() &&
         std::memcmp(m.close_reason.data(), reason.data(), reason.size()) != 0)) {
        property_failed("close reason is not the rest of the payload");
    }
    if (!reference_utf8(reason)) property_failed("close reason that is not UTF-8");
}

// The whole stream read at once by a plain, non-incremental reading of the framing
// rules, each check made as soon as the bytes it needs are there: the oracle for what
// the messages and the violation should be, which cutting the bytes cannot show (a
// payload unmasked with the wrong key byte is wrong however it arrives).
Run reference_read(std::span<const uint8_t> s, std::size_t max_message_bytes) {
    Run run;
    const auto fail = [&](uint16_t code) {
        run.violation = code;
        return run;
    };
    std::optional<MessageKind> assembling;
    std::vector<uint8_t> assembled;
    std::size_t pos = 0;
    while (s.size() - pos >= 2) {
        const uint8_t first = s[pos];
        const uint8_t second = s[pos + 1];
        const bool fin = (first & 0x80) != 0;
        const uint8_t op = first & 0x0F;
        const bool control = op >= 0x8;
        if ((first & 0x70) != 0) return fail(1002);
        if (!(op <= 0x2 || (op >= 0x8 && op <= 0xA))) return fail(1002);
        if ((second & 0x80) == 0) return fail(1002);
        if (control && !fin) return fail(1002);
        if (op == 0x0 && !assembling) return fail(1002);
        if ((op == 0x1 || op == 0x2) && assembling) return fail(1002);
        uint64_t length = second & 0x7F;
        if (control && length > 125) return fail(1002);
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (s.size() - pos < 2 + extended) break;
        if (extended != 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | s[pos + 2 + i];
            if (length < (extended == 2 ? 126u : 0x10000u)) return fail(1002);
            if (length >= (uint64_t{1} << 63)) return fail(1002);
        }
        if (!control && length + (assembling ? assembled.size() : 0) > max_message_bytes)
            return fail(1009);
        const std::size_t header = 2 + extended + 4;
        if (s.size() - pos < header || s.size() - pos - header < length) break;
        std::vector<uint8_t> payload(length);
        for (std::size_t i = 0; i < length; ++i)
            payload[i] = s[pos + header + i] ^ s[pos + 2 + extended + i % 4];
        pos += header + length;

        Event event{MessageKind::Binary, {}, {}, {}};
        if (op == 0x9 || op == 0xA) {
            event = {op == 0x9 ? MessageKind::Ping : MessageKind::Pong, payload, {}, {}};
        } else if (op == 0x8) {
            event.kind = MessageKind::Close;
            if (payload.size() == 1) return fail(1002);
            if (!payload.empty()) {
                const auto code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
                if (!reference_close_code(code)) return fail(1002);
                if (!reference_utf8(std::span<const uint8_t>(payload).subspan(2)))
                    return fail(1007);
                event.close_code = code;
                event.close_reason.assign(payload.begin() + 2, payload.end());
            }
            event.payload = payload;
        } else {
            if (op != 0x0) {
                assembling = op == 0x1 ? MessageKind::Text : MessageKind::Binary;
                assembled.clear();
            }
            assembled.insert(assembled.end(), payload.begin(), payload.end());
            if (!fin) {
                // A continuation that leaves the message unfinished is reported as such.
                if (op == 0x0) run.events.push_back(Event{MessageKind::Fragment, payload, {}, {}, *assembling});
                continue;
            }
            event.kind = *assembling;
            event.payload = assembled;
            assembling.reset();
            if (event.kind == MessageKind::Text && !reference_utf8(event.payload))
                return fail(1007);
        }
        run.events.push_back(std::move(event));
    }
    return run;
}

class Reading {
  public:
    explicit Reading(std::size_t max_message_bytes)
        : max_(max_message_bytes), reader_(max_message_bytes) {}

    void feed(std::span<const uint8_t> piece) {
        std::vector<uint8_t> read_buffer(piece.begin(), piece.end());
        reader_.feed(read_buffer);
        drain();
        std::fill(read_buffer.begin(), read_buffer.end(), uint8_t{0xEE});
    }

    Run finish() {
        if (run_.violation) {
            // A failed reader stays failed, also when more bytes arrive.
            static const uint8_t kPing[] = {0x89, 0x80, 0, 0, 0, 0};
            feed(kPing);
        } else {
            run_.holds_bytes = reader_.held_bytes() != 0;
        }
        return run_;
    }

  private:
    void drain() {
        // Each message takes at least a two-byte header, so this ends; the bound is a guard.
        for (int guard = 0; guard < 1 << 20; ++guard) {
            auto next = reader_.next();
            if (!next) {
                const Violation& v = next.error();
                if (v.close_code != kCloseProtocolError && v.close_code != kCloseInvalidPayload &&
                    v.close_code != kCloseMessageTooBig) {
                    property_failed("violation with an unexpected close code");
                }
                if (v.what.empty()) property_failed("violation without a description");
                if (run_.violation && *run_.violation != v.close_code)
                    property_failed("violation changed");
                run_.violation = v.close_code;
                auto again = reader_.next();
                if (again || again.error().close_code != v.close_code)
                    property_failed("failed reader recovered");
                return;
            }
            if (run_.violation) property_failed("message after a violation");
            if (!*next) return;
            const Message& m = **next;
            check_message(m, max_);
            run_.events.push_back(Event{m.kind,
                                        {m.payload.begin(), m.payload.end()},
                                        m.close_code,
                                        std::string(m.close_reason),
                                        m.fragment_of});
        }
        property_failed("next() never ran dry");
    }

    std::size_t max_;
    FrameReader reader_;
    Run run_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t max_message_bytes = data[0] < 250 ? data[0] : std::size_t{1} << 16;
    const std::size_t piece_count = data[1] % 8;
    if (size < 2 + piece_count) return 0;
    const std::span<const uint8_t> pieces(data + 2, piece_count);
    const std::span<const uint8_t> bytes(data + 2 + piece_count, size - 2 - piece_count);

    if (is_valid_utf8(bytes) != reference_utf8(bytes))
        property_failed("is_valid_utf8 disagrees with the reference");
    if (bytes.size() >= 2) {
        const auto code = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        if (is_valid_close_code(code) != reference_close_code(code))
            property_failed("is_valid_close_code disagrees");
    }

    Reading whole(max_message_bytes);
    whole.feed(bytes);
    const Run one_piece = whole.finish();

    Reading cut(max_message_bytes);
    std::size_t from = 0;
    const bool advances =
        std::any_of(pieces.begin(), pieces.end(), [](uint8_t length) { return length != 0; });
    for (std::size_t i = 0; i < pieces.size() || (advances && from < bytes.size()); ++i) {
        const std::size_t length =
            std::min<std::size_t>(pieces[i % pieces.size()], bytes.size() - from);
        cut.feed(bytes.subspan(from, length));
        from += length;
    }
    cut.feed(bytes.subspan(from));
    const Run in_pieces = cut.finish();

    const Run expected = reference_read(bytes, max_message_bytes);
    if (one_piece.events != expected.events)
        property_failed("messages differ from the reference reading");
    if (one_piece.violation != expected.violation)
        property_failed("violation differs from the reference reading");
    if (in_pieces.events != one_piece.events)
        property_failed("messages depend on how the bytes were cut");
    if (in_pieces.violation != one_piece.violation)
        property_failed("violation depends on how the bytes were cut");
    if (!one_piece.violation && in_pieces.holds_bytes != one_piece.holds_bytes) {
        property_failed("held bytes depend on how the bytes were cut");
    }
    return 0;
}
