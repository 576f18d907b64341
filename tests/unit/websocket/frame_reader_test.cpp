/*
 * Unit tests for FrameReader that feed it client-built frame bytes and check what it hands back:
 * whole messages in order, assembled fragments, per-fragment reports, and the close code of each
 * kind of violation. Connection copies each read into a short-lived buffer, drains next() after
 * every feed and records the results into an Outcome, so a reader that keeps pointers into an
 * earlier read shows up as wrong bytes. expect_read_every_way replays one byte sequence under many
 * cuttings and demands the same Outcome from each. expect_violation puts offending bytes between a
 * good ping and a later text frame. A few tests drive FrameReader directly to check keep_input,
 * the release of an assembled message at the next call, and refusal of an oversized frame from its
 * header alone.
 */
#include "websocket/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unit/websocket/client_frame.hpp"

namespace brimwick::ws {
namespace {

using test::client_frame;
using test::close_payload;
using test::LengthForm;
using test::stream;

// Opcode values as they appear in the low four bits of a frame's first byte; the tests below use
// them as the `opcode` field of ClientFrame.
constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// 1 MiB (1048576 bytes), a bound far above the largest payload any case sends (65536 bytes), so
// only the tests that pass their own bound can reach the size limit.
constexpr std::size_t kRoomy = std::size_t{1} << 20;

// Shorthand for a masked frame under the default key with the shortest length form; only opcode,
// payload and FIN vary.
std::vector<uint8_t> frame(uint8_t opcode, std::string payload, bool fin = true) {
    return client_frame({.opcode = opcode, .payload = std::move(payload), .fin = fin});
}

// What next() returned, copied out before the next call invalidates it.
struct Got {
    MessageKind kind;
    std::string payload;
    // Empty for every kind but Close, and also for a Close frame with no payload, which carries no
    // code.
    std::optional<uint16_t> close_code;
    std::string close_reason;
    bool operator==(const Got&) const = default;
};

// Builders of expected results; none but the Close ones fill the close fields, matching what the
// reader reports for other kinds.
Got text_message(std::string payload) {
    return {MessageKind::Text, std::move(payload), {}, {}};
}
Got binary_message(std::string payload) {
    return {MessageKind::Binary, std::move(payload), {}, {}};
}
Got ping_message(std::string payload) {
    return {MessageKind::Ping, std::move(payload), {}, {}};
}
Got pong_message(std::string payload) {
    return {MessageKind::Pong, std::move(payload), {}, {}};
}
// A Close frame with an empty payload: no code and no reason, so both close fields stay empty.
Got close_message() {
    return {MessageKind::Close, {}, {}, {}};
}
// The expected payload keeps the two code bytes in front of the reason, because the reader's
// payload for a Close message is the raw frame payload; close_message(1000, "done") has payload
// "\x03\xe8done", code 1000, reason "done".
Got close_message(uint16_t code, std::string reason = {}) {
    return {MessageKind::Close, close_payload(code, reason), code, std::move(reason)};
}

std::ostream& operator<<(std::ostream& os, const Got& g) {
    // The name is picked by the enum's numeric value, so this table has to list the names in the
    // order MessageKind gives them values.
    static constexpr const char* kNames[] = {"Binary", "Text", "Ping", "Pong", "Close", "Fragment"};
    // Prints the kind and payload size, then at most the first 24 payload bytes in hex; a 30-byte
    // payload shows 24 hex bytes followed by " ...".
    os << kNames[static_cast<int>(g.kind)] << "(" << g.payload.size() << " bytes";
    if (!g.payload.empty()) {
        os << ":";
        for (std::size_t i = 0; i < g.payload.size() && i < 24; ++i) {
            // std::dec is restored after each byte so the size, close code and later output print
            // in decimal.
            os << ' ' << std::hex << static_cast<int>(static_cast<uint8_t>(g.payload[i]))
               << std::dec;
        }
        if (g.payload.size() > 24) os << " ...";
    }
    if (g.close_code) os << ", code " << *g.close_code;
    if (!g.close_reason.empty()) os << ", reason \"" << g.close_reason << "\"";
    return os << ")";
}

// Everything a connection's bytes amount to: the messages in order, then the close
// code of the violation that ended it, if one did.
struct Outcome {
    std::vector<Got> messages;
    // Set by the first error next() returns; once set, later errors have to carry the same code.
    std::optional<uint16_t> violation;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "[";
    for (const auto& m : o.messages) os << " " << m;
    os << " ]";
    if (o.violation) os << " then violation " << *o.violation;
    return os;
}

// Drives a reader the way a session does: every read lands in a buffer the reader
// does not own, next() is drained, and the buffer is scribbled over and freed before
// the following read. A reader that kept pointing into an old read shows it as wrong
// bytes here, or as a use after free under ASan.
class Connection {
  public:
    // The bound is handed to FrameReader unchanged; the size tests rely on it being the
    // per-message limit that triggers the too-big violation.
    explicit Connection(std::size_t max_message_bytes) : reader_(max_message_bytes) {}

    void feed(std::span<const uint8_t> piece) {
        // The reader sees a fresh copy rather than the caller's bytes, so anything it keeps past
        // this call points into memory that is overwritten below and freed when this function
        // returns.
        std::vector<uint8_t> read_buffer(piece.begin(), piece.end());
        reader_.feed(read_buffer);
        drain();
        // Runs after drain(), so any message views the reader handed out have already been copied
        // into outcome_; only a reader that wrongly retained the read sees these 0xEE bytes.
        std::fill(read_buffer.begin(), read_buffer.end(), uint8_t{0xEE});
    }

    // Feeds `bytes` as consecutive pieces cut at the ascending offsets `cuts`.
    void feed_cut(std::span<const uint8_t> bytes, std::span<const std::size_t> cuts) {
        // Pieces are [0, c1), [c1, c2), ..., [last, end): for 10 bytes and cuts {3, 7} the reads
        // are 3, 4 and 3 bytes; no cuts gives one read, and a cut at 0 or at the end feeds an
        // empty piece.
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            feed(bytes.subspan(from, cut - from));
            from = cut;
        }
        feed(bytes.subspan(from));
    }

    const Outcome& outcome() const { return outcome_; }
    // The bytes the reader still retains, used to check that nothing is left over between whole
    // messages.
    std::size_t held_bytes() const { return reader_.held_bytes(); }

  private:
    void drain() {
        // The guard stops a reader that keeps yielding results from hanging the test; running out
        // of it is reported as a failure below.
        for (int guard = 0; guard < 100000; ++guard) {
            // next() yields either an error, or an empty optional when it needs more input, or a
            // message whose views stay valid only until the following call.
            auto next = reader_.next();
            if (!next) {
                if (outcome_.violation) {
                    // A failed reader asked again has to report the same close code it reported
                    // first.
                    EXPECT_EQ(next.error().close_code, *outcome_.violation) << "violation changed";
                }
                EXPECT_FALSE(next.error().what.empty());
                outcome_.violation = next.error().close_code;
                return;
            }
            // An empty optional means the reader needs more bytes, so draining stops until the
            // next feed.
            if (!next->has_value()) return;
            const Message& m = **next;
            // Fragment reports would differ with how the bytes are cut and are checked by their
            // own test, so they are left out of the Outcome.
            if (m.kind == MessageKind::Fragment) continue;  // FragmentsOfAnUnfinishedMessage
            // The payload and reason are copied into owned strings at once, since the views inside
            // m are invalidated by the next call to next().
            outcome_.messages.push_back(Got{m.kind, std::string(m.payload.begin(), m.payload.end()),
                                            m.close_code, std::string(m.close_reason)});
        }
        ADD_FAILURE() << "next() never ran dry";
    }

    // One reader per Connection; its state and outcome_ carry across all feeds, which is what lets
    // a message span several reads.
    FrameReader reader_;
    Outcome outcome_;
};

// Reads `bytes` in one piece, byte by byte, and in two pieces cut at every offset (at
// a sample of offsets for long inputs), and expects the same outcome each time. A
// connection that ends between whole messages must hold no bytes; one that failed
// must stay failed whatever arrives next.
void expect_read_every_way(const std::vector<uint8_t>& bytes, std::size_t max_message_bytes,
                           const Outcome& expected) {
    // Each cutting gets a fresh Connection; check returns false at the first mismatch so that a
    // broken reader produces one report instead of one per offset.
    const auto check = [&](const std::string& how, const std::vector<std::size_t>& cuts) {
        Connection c(max_message_bytes);
        c.feed_cut(bytes, cuts);
        if (c.outcome() != expected) {
            ADD_FAILURE() << how << ":\n  got      " << c.outcome() << "\n  expected " << expected;
            return false;
        }
        // Holding bytes after a clean end means a buffer that is not released after the last
        // message.
        if (!expected.violation && c.held_bytes() != 0) {
            ADD_FAILURE() << how << ": still holds " << c.held_bytes() << " bytes between messages";
            return false;
        }
        if (expected.violation) {
            // A valid ping after the violation has to be ignored: drain() sees another error with
            // the same code and adds no message.
            c.feed(client_frame({.opcode = kPing, .payload = "late"}));
            if (c.outcome() != expected) {
                ADD_FAILURE() << how << ": a frame after the violation changed the outcome to "
                              << c.outcome();
                return false;
            }
        }
        return true;
    };

    if (!check("in one piece", {})) return;
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    if (!check("byte by byte", every_byte)) return;
    // Inputs over 2048 bytes are cut only at the first 33 offsets, the last 32 and every multiple
    // of 1021; for a 65546-byte frame that is about 130 cuts instead of 65547.
    const bool long_input = bytes.size() > 2048;
    // The loop runs to i equal to the size, so the cuts at 0 and at the end each feed one empty
    // piece next to the whole input.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (long_input && i > 32 && i + 32 < bytes.size() && i % 1021 != 0) continue;
        if (!check("in two pieces cut at " + std::to_string(i), {i})) return;
    }
}

TEST(FrameReader, EachKindOfMessageReadsWholeHoweverItIsCut) {
    // 13 distinct bytes: the reader unmasks 8 at a time, then the last 5 one by one.
    const std::string counting = [] {
        std::string s;
        for (int i = 0; i < 13; ++i) s += static_cast<char>(0xF0 + i);
        return s;
    }();
    // 126 is the first length the shortest form puts in the 16-bit field, 65535 the largest that
    // field holds, and 65536 the first that needs the 64-bit field.
    const std::string long_126(126, 'm');
    const std::string long_65535(65535, 'n');
    const std::string long_65536(65536, 'o');
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Got expected;
    };
    const Case cases[] = {
        {"binary", frame(kBinary, std::string("\x00\x01\xff", 3)),
         binary_message(std::string("\x00\x01\xff", 3))},
        {"binary past the word-wise unmasking", frame(kBinary, counting), binary_message(counting)},
        {"binary under an all-ones key",
         client_frame({.opcode = kBinary, .payload = counting, .key = {0xff, 0xff, 0xff, 0xff}}),
         binary_message(counting)},
        {"binary under a zero key",
         client_frame({.opcode = kBinary, .payload = "plain", .key = {0, 0, 0, 0}}),
         binary_message("plain")},
        {"empty binary", frame(kBinary, ""), binary_message("")},
        {"binary, 16-bit length", frame(kBinary, long_126), binary_message(long_126)},
        {"binary, 16-bit length at its top", frame(kBinary, long_65535),
         binary_message(long_65535)},
        {"binary, 64-bit length", frame(kBinary, long_65536), binary_message(long_65536)},
        {"text", frame(kText, "hello"), text_message("hello")},
        {"text, multi-byte", frame(kText, "z\xc3\x9f\xe6\xb0\xb4\xf0\x9f\x8d\x8c"),
         text_message("z\xc3\x9f\xe6\xb0\xb4\xf0\x9f\x8d\x8c")},
        {"empty text", frame(kText, ""), text_message("")},
        {"ping", frame(kPing, "are you there"), ping_message("are you there")},
        {"empty ping", frame(kPing, ""), ping_message("")},
        {"ping at the control limit", frame(kPing, std::string(125, 'p')),
         ping_message(std::string(125, 'p'))},
        {"pong", frame(kPong, "yes"), pong_message("yes")},
        {"empty pong", frame(kPong, ""), pong_message("")},
        {"close without payload", frame(kClose, ""), close_message()},
        {"close with a code only", frame(kClose, close_payload(1000)), close_message(1000)},
        {"close with code and reason", frame(kClose, close_payload(1001, "going away")),
         close_message(1001, "going away")},
        {"close with a UTF-8 reason", frame(kClose, close_payload(4000, "s\xc3\xbc\xc3\x9f")),
         close_message(4000, "s\xc3\xbc\xc3\x9f")},
        {"close at the control limit", frame(kClose, close_payload(1000, std::string(123, 'r'))),
         close_message(1000, std::string(123, 'r'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is a single frame that has to read as exactly one message with no violation,
        // however it is cut.
        expect_read_every_way(c.bytes, kRoomy, Outcome{{c.expected}, {}});
    }
}

TEST(FrameReader, FramesInOneStreamComeOutInOrderHoweverItIsCut) {
    const std::string long_binary(300, '\x5a');
    // The ping sits inside the fragmented binary message, so it has to come out before
    // "frag-ment", which is released only when its last fragment arrives.
    const auto bytes = stream({
        frame(kText, "first"),
        frame(kBinary, "frag-", false),
        frame(kPing, "between"),
        frame(kContinuation, "ment"),
        frame(kBinary, long_binary),
        frame(kPong, ""),
        frame(kText, "\xe2\x82\xac", false),
        frame(kContinuation, " and more"),
        frame(kClose, close_payload(1000, "done")),
    });
    expect_read_every_way(
        bytes, kRoomy,
        Outcome{{text_message("first"), ping_message("between"), binary_message("frag-ment"),
                 binary_message(long_binary), pong_message(""),
                 text_message("\xe2\x82\xac and more"), close_message(1000, "done")},
                {}});
}

// A caller that stops after any message keeps what is left with keep_input, reuses
// its buffer, and later goes on where it stopped: nothing lost, nothing read twice,
// however the stream was cut into reads.
TEST(FrameReader, KeptInputResumesAfterAnyMessage) {
    const auto bytes = stream({
        frame(kText, "first"),
        frame(kBinary, "frag-", false),
        frame(kPing, "between"),
        frame(kContinuation, "ment"),
        frame(kBinary, std::string(300, '\x5a')),
        frame(kClose, close_payload(1000, "done")),
    });
    // The Close payload still carries its code: 1000 is 0x03E8, written big-endian before "done".
    const std::vector<std::string> expected{"first", "between", "frag-ment", std::string(300, '\x5a'),
                                            std::string("\x03\xe8") + "done"};
    // Every cut point from 0 to the full size is tried, including ones that leave a frame split
    // across the two reads.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        FrameReader reader(kRoomy);
        std::vector<std::string> got;
        // The two pieces are fed in order to the same reader; a cut at 0 makes the first piece
        // empty.
        for (auto piece : {std::span(bytes).subspan(0, cut), std::span(bytes).subspan(cut)}) {
            std::vector<uint8_t> read_buffer(piece.begin(), piece.end());
            reader.feed(read_buffer);
            for (;;) {
                auto next = reader.next();
                // ASSERT_TRUE leaves the whole test on the first error, since a failed reader
                // would make the rest of the output meaningless.
                ASSERT_TRUE(next.has_value()) << "cut at " << cut;
                if (!next->has_value()) break;
                // Copied before keep_input and before the buffer is overwritten, since the view
                // points into memory about to change.
                got.emplace_back((*next)->payload.begin(), (*next)->payload.end());
                reader.keep_input();  // stop here, and the buffer is used for something else
                std::fill(read_buffer.begin(), read_buffer.end(), uint8_t{0xEE});
            }
        }
        EXPECT_EQ(got, expected) << "cut at " << cut;
        // Once the Close has been taken, the kept input has been used up and nothing may remain
        // held.
        EXPECT_EQ(reader.held_bytes(), 0u) << "cut at " << cut;
    }
}

TEST(FrameReader, FragmentedMessagesAreAssembled) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<Got> expected;
    };
    // Cases cover empty fragments, control frames between fragments, UTF-8 characters split across
    // fragments, and fragmented messages next to whole ones.
    const Case cases[] = {
        {"text in three fragments",
         stream({frame(kText, "Hel", false), frame(kContinuation, "lo, ", false),
                 frame(kContinuation, "world")}),
         {text_message("Hello, world")}},
        {"binary in two fragments",
         stream({frame(kBinary, "\x01\x02", false), frame(kContinuation, "\x03")}),
         {binary_message("\x01\x02\x03")}},
        {"empty first and last fragments",
         stream({frame(kText, "", false), frame(kContinuation, "mid", false),
                 frame(kContinuation, "")}),
         {text_message("mid")}},
        {"nothing but empty fragments",
         stream({frame(kBinary, "", false), frame(kContinuation, "")}),
         {binary_message("")}},
        {"control frames between fragments come out as they arrive",
         stream({frame(kText, "a", false), frame(kPing, "1"), frame(kContinuation, "b", false),
                 frame(kPong, "2"), frame(kClose, close_payload(1000)), frame(kContinuation, "c")}),
         {ping_message("1"), pong_message("2"), close_message(1000), text_message("abc")}},
        {"a three-byte character cut across three fragments",
         stream({frame(kText, "\xe2", false), frame(kContinuation, "\x82", false),
                 frame(kContinuation, "\xac")}),
         {text_message("\xe2\x82\xac")}},
        {"a four-byte character cut one and three",
         stream({frame(kText, "x\xf0", false), frame(kContinuation, "\x9f\x8d\x8c")}),
         {text_message("x\xf0\x9f\x8d\x8c")}},
        {"two fragmented messages back to back",
         stream({frame(kText, "one", false), frame(kContinuation, "!"),
                 frame(kBinary, "two", false), frame(kContinuation, "?")}),
         {text_message("one!"), binary_message("two?")}},
        {"whole messages on either side of a fragmented one",
         stream({frame(kBinary, "before"), frame(kBinary, "in", false),
                 frame(kContinuation, "side"), frame(kText, "after")}),
         {binary_message("before"), binary_message("inside"), text_message("after")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_read_every_way(c.bytes, kRoomy, Outcome{c.expected, {}});
    }
}

// Every continuation frame that leaves its message unfinished is reported, with its
// own payload and the kind of the message, so that a session can charge for it: a
// message that never completes would otherwise cost its sender nothing. The frame that
// starts a message and the one that completes it are not reported.
TEST(FrameReader, FragmentsOfAnUnfinishedMessageAreReportedFrameByFrame) {
    // fragment_of is compared only for Fragment events; for whole messages both the expectation
    // and the recorder put Binary there, so it never decides a match.
    struct Event {
        MessageKind kind;
        MessageKind fragment_of;
        std::string payload;
        bool operator==(const Event&) const = default;
    };
    const auto fragment = [](MessageKind of, std::string payload) {
        return Event{MessageKind::Fragment, of, std::move(payload)};
    };
    const auto whole = [](MessageKind kind, std::string payload) {
        return Event{kind, MessageKind::Binary, std::move(payload)};
    };
    constexpr auto kB = MessageKind::Binary;
    constexpr auto kT = MessageKind::Text;
    // An empty masked frame is 6 bytes (2 header bytes plus the 4-byte key); the flood is one
    // empty non-final binary frame followed by 1000 empty non-final continuations, a message that
    // never completes.
    std::vector<uint8_t> empty_flood = frame(kBinary, "", false);
    std::vector<Event> empty_flood_events;
    for (int i = 0; i < 1000; ++i) {
        const auto empty = frame(kContinuation, "", false);
        empty_flood.insert(empty_flood.end(), empty.begin(), empty.end());
        empty_flood_events.push_back(fragment(kB, ""));
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<Event> expected;
    };
    const Case cases[] = {
        {"an unfragmented message reports nothing more", frame(kBinary, "whole"), {whole(kB, "whole")}},
        {"a message in two frames reports nothing more",
         stream({frame(kBinary, "ab", false), frame(kContinuation, "c")}), {whole(kB, "abc")}},
        {"the middle frames of a binary message",
         stream({frame(kBinary, "a", false), frame(kContinuation, "b", false), frame(kContinuation, "", false),
                 frame(kContinuation, "c")}),
         {fragment(kB, "b"), fragment(kB, ""), whole(kB, "abc")}},
        {"the middle frames of a text message",
         stream({frame(kText, "x", false), frame(kContinuation, "y", false), frame(kContinuation, "z")}),
         {fragment(kT, "y"), whole(kT, "xyz")}},
        {"a control frame between fragments comes out in its place",
         stream({frame(kBinary, "", false), frame(kContinuation, "", false), frame(kPing, "p"),
                 frame(kContinuation, "", false)}),
         {fragment(kB, ""), whole(MessageKind::Ping, "p"), fragment(kB, "")}},
        {"a flood of empty continuation frames, one report each", empty_flood, empty_flood_events},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pieces of the whole input, of 1 byte and of 7 bytes; with 6-byte empty frames, 7-byte
        // reads end one byte further into a frame each time.
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE("fed in pieces of " + std::to_string(piece));
            FrameReader reader(kRoomy);
            std::vector<Event> got;
            for (std::size_t from = 0; from < c.bytes.size(); from += piece) {
                std::vector<uint8_t> read_buffer(c.bytes.begin() + from,
                                                 c.bytes.begin() + std::min(c.bytes.size(), from + piece));
                reader.feed(read_buffer);
                for (;;) {
                    auto next = reader.next();
                    // The error text is only read when the assertion fails, that is when next()
                    // returned an error.
                    ASSERT_TRUE(next) << next.error().what;
                    if (!*next) break;
                    const Message& m = **next;
                    got.push_back(Event{m.kind, m.kind == MessageKind::Fragment ? m.fragment_of : MessageKind::Binary,
                                        std::string(m.payload.begin(), m.payload.end())});
                }
            }
            // Compared with EXPECT_TRUE because Event has no printer; on failure only the two
            // counts are shown.
            EXPECT_TRUE(got == c.expected) << got.size() << " events, expected " << c.expected.size();
        }
    }
}

TEST(FrameReader, AnAssembledMessageIsReleasedAtTheFollowingCall) {
    FrameReader reader(kRoomy);
    auto first = frame(kText, "frag", false);
    reader.feed(first);
    auto none = reader.next();
    // The non-final first fragment yields nothing yet, but its payload has to stay held for the
    // message to be assembled.
    ASSERT_TRUE(none && !*none);
    EXPECT_GT(reader.held_bytes(), 0u)
        << "the first fragment must be kept until the message is complete";

    auto last = frame(kContinuation, "ment");
    reader.feed(last);
    // The message view built from "frag" and "ment" is valid only until the following call to
    // next().
    auto message = reader.next();
    ASSERT_TRUE(message && *message);
    EXPECT_EQ(std::string((*message)->payload.begin(), (*message)->payload.end()), "fragment");
    // This call finds no new input and releases the assembled message, which is why held_bytes
    // drops to 0 only after it.
    none = reader.next();
    ASSERT_TRUE(none && !*none);
    EXPECT_EQ(reader.held_bytes(), 0u);
}

TEST(FrameReader, TextAtTheEdgesOfUtf8IsAccepted) {
    const std::string_view edges[] = {
        {"\x00", 1},         // U+0000
        "\x7f",              // U+007F
        "\xc2\x80",          // U+0080, the first two-byte form
        "\xdf\xbf",          // U+07FF
        "\xe0\xa0\x80",      // U+0800, the first three-byte form
        "\xed\x9f\xbf",      // U+D7FF, just below the surrogates
        "\xee\x80\x80",      // U+E000, just above them
        "\xef\xbf\xbf",      // U+FFFF
        "\xf0\x90\x80\x80",  // U+10000, the first four-byte form
        "\xf4\x8f\xbf\xbf",  // U+10FFFF, the last code point
    };
    for (std::string_view edge : edges) {
        // The angle brackets put the edge character mid-payload, so a validator that only checks
        // the start or end would not be enough.
        const std::string text = "<" + std::string(edge) + ">";
        SCOPED_TRACE(testing::PrintToString(text));
        expect_read_every_way(frame(kText, text), kRoomy, Outcome{{text_message(text)}, {}});
        // The same text as a Close reason has to pass the same UTF-8 check.
        expect_read_every_way(frame(kClose, close_payload(1000, text)), kRoomy,
                              Outcome{{close_message(1000, text)}, {}});
    }
}

TEST(FrameReader, CloseCodesThatMayBeSentAreAccepted) {
    // Codes bracketing the refused ones in the violation test: 3000 and 4999 sit right next to the
    // refused 2999 and 5000.
    for (uint16_t code : {1000, 1001, 1002, 1003, 1007, 1008, 1011, 1012, 1013, 1014, 3000, 4999}) {
        SCOPED_TRACE(code);
        expect_read_every_way(frame(kClose, close_payload(code, "r")), kRoomy,
                              Outcome{{close_message(code, "r")}, {}});
    }
}

struct ViolationCase {
    std::string what;
    std::vector<uint8_t> bytes;
    uint16_t code;
    std::size_t max_message_bytes = kRoomy;
    // Messages the offending bytes themselves yield before failing, added after the leading ping
    // in the expected Outcome.
    std::vector<Got> read_first = {};  // what `bytes` deliver before their violation
};

// The offending bytes arrive after a good frame and before another: the good frame
// still comes out, nothing after the violation does.
void expect_violation(const ViolationCase& c) {
    SCOPED_TRACE(c.what);
    // The trailing text frame has to be swallowed by the failure; if it came out, the reader went
    // on reading after a violation.
    const auto bytes = stream({frame(kPing, "ok"), c.bytes, frame(kText, "never read")});
    Outcome expected{{ping_message("ok")}, c.code};
    expected.messages.insert(expected.messages.end(), c.read_first.begin(), c.read_first.end());
    expect_read_every_way(bytes, c.max_message_bytes, expected);
}

TEST(FrameReader, ProtocolViolationsFailWithTheirCloseCode) {
    // 1002 is expected for framing errors, including lengths not in their shortest form (125 in
    // the 16-bit field, 0xFFFF in the 64-bit field); 1007 for UTF-8 errors in close reasons and
    // text. The top-bit cases set the bound to the largest size_t so only malformedness can
    // explain the failure.
    std::vector<ViolationCase> cases = {
        {"unmasked frame", client_frame({.opcode = kText, .payload = "hi", .masked = false}), 1002},
        {"unmasked empty frame", client_frame({.opcode = kPing, .payload = "", .masked = false}),
         1002},
        {"fragmented ping", frame(kPing, "p", false), 1002},
        {"fragmented close", frame(kClose, close_payload(1000), false), 1002},
        {"ping over 125 bytes", frame(kPing, std::string(126, 'p')), 1002},
        {"pong over 125 bytes", frame(kPong, std::string(126, 'p')), 1002},
        {"close over 125 bytes", frame(kClose, close_payload(1000, std::string(124, 'r'))), 1002},
        {"control length in the 64-bit form",
         client_frame({.opcode = kPing, .payload = "p", .form = LengthForm::Bits64}), 1002},
        {"final continuation without a message", frame(kContinuation, "x"), 1002},
        {"continuation without a message", frame(kContinuation, "x", false), 1002},
        {"continuation after a complete fragmented message",
         stream({frame(kText, "a", false), frame(kContinuation, "b"), frame(kContinuation, "c")}),
         1002,
         kRoomy,
         {text_message("ab")}},
        {"text inside a fragmented text", stream({frame(kText, "a", false), frame(kText, "b")}),
         1002},
        {"binary inside a fragmented text",
         stream({frame(kText, "a", false), frame(kBinary, "b", false)}), 1002},
        {"text inside a fragmented binary", stream({frame(kBinary, "a", false), frame(kText, "b")}),
         1002},
        {"16-bit length of 125",
         client_frame(
             {.opcode = kBinary, .payload = std::string(125, 'x'), .form = LengthForm::Bits16}),
         1002},
        {"16-bit length of 0",
         client_frame({.opcode = kBinary, .payload = "", .form = LengthForm::Bits16}), 1002},
        {"64-bit length of 0xFFFF",
         client_frame(
             {.opcode = kBinary, .payload = std::string(0xFFFF, 'x'), .form = LengthForm::Bits64}),
         1002},
        {"64-bit length of 126",
         client_frame(
             {.opcode = kBinary, .payload = std::string(126, 'x'), .form = LengthForm::Bits64}),
         1002},
        // Whatever the bound, a length with the top bit set is malformed, not merely big.
        {"64-bit length with the top bit set",
         client_frame({.opcode = kBinary, .payload = "abc", .declared_length = uint64_t{1} << 63}),
         1002, std::numeric_limits<std::size_t>::max()},
        {"64-bit length of all ones",
         client_frame({.opcode = kBinary, .payload = "abc", .declared_length = ~uint64_t{0}}), 1002,
         std::numeric_limits<std::size_t>::max()},
        // A reader taking a code from it anyway would read 0x0F and the next frame's first
        // byte, 0x81: 3969, a valid code.
        {"close with a one-byte payload", frame(kClose, "\x0f"), 1002},
        {"close reason: overlong", frame(kClose, close_payload(1000, "\xc0\xaf")), 1007},
        {"close reason: surrogate", frame(kClose, close_payload(1000, "ok\xed\xa0\x80")), 1007},
        {"close reason: truncated", frame(kClose, close_payload(1000, "ok\xe2\x82")), 1007},
    };
    // Each of the three reserved bits set on its own, with the bit value as it sits in the first
    // byte.
    for (uint8_t bit : {0x40, 0x20, 0x10}) {
        cases.push_back({"reserved bit " + std::to_string(bit),
                         client_frame({.opcode = kText, .payload = "r", .reserved = bit}), 1002});
    }
    // Opcode values 0x3 to 0x7 and 0xB to 0xF, the ones the tests above never accept.
    for (uint8_t opcode : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
        cases.push_back({"opcode " + std::to_string(opcode), frame(opcode, "?"), 1002});
    }
    // Close codes expected to be refused, each one next to an accepted range: 999 below 1000, 2999
    // below 3000, 5000 above 4999, plus 0, 65535 and 1004 to 1006, 1015 and 1016.
    for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
        cases.push_back(
            {"close code " + std::to_string(code), frame(kClose, close_payload(code)), 1002});
    }
    const std::pair<const char*, std::string_view> bad_utf8[] = {
        {"two-byte overlong", "\xc0\xaf"},
        {"two-byte overlong at the top", "\xc1\xbf"},
        {"three-byte overlong", "\xe0\x9f\xbf"},
        {"four-byte overlong", "\xf0\x8f\xbf\xbf"},
        {"first surrogate", "\xed\xa0\x80"},
        {"last surrogate", "\xed\xbf\xbf"},
        {"truncated at the end", "ab\xe2\x82"},
        {"truncated four-byte at the end", "\xf0\x9f\x8d"},
        {"truncated before ASCII", "\xe2\x82\x61"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"lead byte past F4", "\xf5\x80\x80\x80"},
        {"lone continuation byte", "a\x80"},
        {"FF", "\xff"},
    };
    for (const auto& [what, bytes] : bad_utf8) {
        // Each malformed sequence as the whole payload of one unfragmented text frame, expected to
        // fail with 1007.
        cases.push_back({std::string("text: ") + what, frame(kText, std::string(bytes)), 1007});
    }
    // Each fragment on its own may end mid-character; the failure can only be found when the
    // message ends still inside one.
    cases.push_back({"fragmented text ending inside a character",
                     stream({frame(kText, "ok\xe2", false), frame(kContinuation, "\x82")}), 1007});
    // The surrogate only appears once the two fragments are joined, so the UTF-8 check has to
    // carry its state across the fragment boundary.
    cases.push_back({"fragmented text with a surrogate across fragments",
                     stream({frame(kText, "\xed", false), frame(kContinuation, "\xa0\x80")}),
                     1007});
    for (const auto& c : cases) expect_violation(c);
}

TEST(FrameReader, MessagesUpToTheBoundAreAccepted) {
    // A bound of 16 bytes keeps the payloads short enough to read every way.
    constexpr std::size_t kMax = 16;
    const std::string max(kMax, 'b');
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<Got> expected;
    };
    // Fragments 10 + 0 + 6 add up to exactly 16; a 125-byte ping between fragments does not count
    // toward the bound; three 16-byte messages in a row each get the full bound.
    const Case cases[] = {
        {"binary frame of exactly the bound", frame(kBinary, max), {binary_message(max)}},
        {"text frame of exactly the bound", frame(kText, max), {text_message(max)}},
        {"fragments adding up to the bound",
         stream({frame(kBinary, max.substr(0, 10), false), frame(kContinuation, "", false),
                 frame(kContinuation, max.substr(10))}),
         {binary_message(max)}},
        {"control frames do not count towards the message",
         stream({frame(kText, max.substr(0, 10), false), frame(kPing, std::string(125, 'p')),
                 frame(kContinuation, max.substr(10))}),
         {ping_message(std::string(125, 'p')), text_message(max)}},
        {"each message has the whole bound",
         stream({frame(kBinary, max.substr(0, 8), false), frame(kContinuation, max.substr(8)),
                 frame(kBinary, max.substr(0, 8), false), frame(kContinuation, max.substr(8)),
                 frame(kBinary, max)}),
         {binary_message(max), binary_message(max), binary_message(max)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_read_every_way(c.bytes, kMax, Outcome{c.expected, {}});
    }
}

TEST(FrameReader, MessagesPastTheBoundFailWith1009) {
    constexpr std::size_t kMax = 16;
    // Each total is 17, one past the bound of 16: one frame, 10 + 7, 16 + 0 + 1, and 0 + 17.
    const ViolationCase cases[] = {
        {"binary frame one past the bound", frame(kBinary, std::string(kMax + 1, 'b')), 1009, kMax},
        {"text frame one past the bound", frame(kText, std::string(kMax + 1, 't')), 1009, kMax},
        {"fragments one past the bound",
         stream({frame(kBinary, std::string(10, 'b'), false),
                 frame(kContinuation, std::string(7, 'b'))}),
         1009, kMax},
        {"the bound reached, then one more byte",
         stream({frame(kText, std::string(kMax, 't'), false), frame(kContinuation, "", false),
                 frame(kContinuation, "t")}),
         1009, kMax},
        {"an empty first fragment, then too much",
         stream({frame(kBinary, "", false), frame(kContinuation, std::string(kMax + 1, 'b'))}),
         1009, kMax},
    };
    for (const auto& c : cases) expect_violation(c);
}

// Only the header of an oversized frame is sent: the reader must refuse it then, not
// wait for (or make room for) a payload it would refuse anyway.
TEST(FrameReader, AnOversizedFrameIsRefusedFromItsHeader) {
    // The payload is empty but the header states `length`, so only the header and mask key are
    // sent, never the payload it announces.
    const auto header_only = [](uint8_t opcode, uint64_t length, bool fin = true) {
        return client_frame(
            {.opcode = opcode, .payload = "", .fin = fin, .declared_length = length});
    };
    struct Case {
        const char* what;
        std::size_t max_message_bytes;
        std::vector<uint8_t> bytes;
    };
    // The lengths fall into each header form: 17 in 7 bits, 1001 in the 16-bit field, 70001 and
    // 2^40 in the 64-bit field; the continuation case fails because 10 held bytes plus 7 announced
    // exceed 16.
    const Case cases[] = {
        {"7-bit length", 16, header_only(kBinary, 17)},
        {"16-bit length", 1000, header_only(kText, 1001)},
        {"64-bit length", 70000, header_only(kBinary, 70001)},
        {"a terabyte", kRoomy, header_only(kBinary, uint64_t{1} << 40)},
        {"first fragment", 16, header_only(kBinary, 17, false)},
        {"continuation", 16,
         stream({frame(kBinary, std::string(10, 'b'), false), header_only(kContinuation, 7)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection(c.max_message_bytes);
        // A single feed with no leading ping, so no message is expected, only the too-big
        // violation raised from the header.
        connection.feed(c.bytes);
        EXPECT_EQ(connection.outcome(), (Outcome{{}, kCloseMessageTooBig}));
    }
}

}  // namespace
}  // namespace brimwick::ws
