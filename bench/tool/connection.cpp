/*
 * Implements one load-generator connection. connect() optionally binds a source address, opens
 * TCP, sends the upgrade request and reads the response head, keeping any bytes past that head as
 * the first frames. read_loop() then reads into a growable input buffer. parse() passes each
 * complete frame to the message handler or answers control frames, and compact() moves the
 * unparsed tail to the front. Outgoing frames are masked into out_, and flush() swaps out_ with
 * wire_ so that only one async_write is in flight while new frames queue behind it.
 */
#include "connection.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "client/upgrade_request.hpp"
#include "protocol/codec.hpp"
#include "sources.hpp"

namespace brimwick::bench {

Counters counters;

namespace {
// Keyed by the cause text, so a repeated cause raises one count instead of adding an entry.
std::map<std::string, uint64_t> failure_counts;
}  // namespace

void note_failure(const std::string& cause) { ++failure_counts[cause]; }
const std::map<std::string, uint64_t>& failures() { return failure_counts; }

asio::awaitable<bool> Conn::connect(const tcp::endpoint& endpoint, const std::string& target,
                                    std::optional<asio::ip::address_v4> source) {
    if (source) {
        boost::system::error_code bec;
        bind_source(socket_, *source, bec);
        if (bec) {
            note_failure("bind: " + bec.message());
            co_return false;
        }
    }
    auto [ec] = co_await socket_.async_connect(endpoint, kTuple);
    if (ec) {
        note_failure("connect: " + ec.message());
        co_return false;
    }
    socket_.set_option(tcp::no_delay(true));
    // Stamped just before the request is written; idle's join and pair times are measured from
    // here.
    upgrade_started_ns_ = now_ns();
    const std::string request = upgrade_request(target);
    auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(request), kTuple);
    (void)wn;
    if (wec) {
        note_failure("upgrade request: " + wec.message());
        co_return false;
    }
    asio::streambuf head;
    // read_until can read past the blank line, so the streambuf may already hold the server's
    // first frames.
    auto [rec, rn] = co_await asio::async_read_until(socket_, head, "\r\n\r\n", kTuple);
    (void)rn;
    if (rec) {
        note_failure("upgrade answer: " + rec.message());
        co_return false;
    }
    std::string text(static_cast<const char*>(head.data().data()), head.size());
    const auto response = parse_response_head(text);
    // The response's size is the length of its head; any status but 101 fails the connection.
    if (!response || response->status != 101) {
        note_failure(response ? "upgrade answer: HTTP " + std::to_string(response->status) : "upgrade answer: unparsable");
        co_return false;
    }
    // Bytes after the response head are the first frames.
    grow_input(std::max(kFirstReadBytes, text.size()));
    // Keeps only the tail past the head: with a 129-byte head in 160 bytes read, 31 frame bytes
    // land at the start of in_.
    std::memcpy(in_.get(), text.data() + response->size, text.size() - response->size);
    in_len_ = text.size() - response->size;
    // Set only on success; append and flush drop frames until then.
    open_ = true;
    co_return true;
}

void Conn::send_frame(const OuterFrame& frame) {
    scratch_.clear();
    encode_frame(frame, scratch_);
    append(ws::Opcode::Binary, scratch_);
}

void Conn::send_ping() { append(ws::Opcode::Ping, {}); }

void Conn::send_close(uint16_t code) {
    append(ws::Opcode::Close, close_payload(code));
    // append checks open_, not closing_, so the Close still leaves; closing_ then keeps the
    // stream's end out of the counters and stops parse from answering the server's Close.
    closing_ = true;
}

asio::awaitable<void> Conn::read_loop() {
    for (;;) {
        // The first pass also handles frame bytes kept by connect() before any read.
        if (in_len_ > 0) compact(parse());
        // Room for the next read; a frame longer than the buffer grows it past kMaxReadBytes.
        if (in_cap_ - in_len_ < read_size_) grow_input(std::max(in_len_ + read_size_, 2 * in_cap_));
        const std::size_t offered = in_cap_ - in_len_;
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.get() + in_len_, offered), kTuple);
        in_len_ += n;
        // A read that filled its whole offer doubles the next one, 1024 to 2048 and so on, capped
        // at kMaxReadBytes.
        if (n == offered) read_size_ = std::min(2 * read_size_, kMaxReadBytes);
        if (ec) {
            // Ends after this side's Close or after close() are expected, so they are not counted.
            if (open_ && !closing_) {
                if (ec == asio::error::eof) ++counters.closes;
                else if (ec != asio::error::operation_aborted) ++counters.errors;
            }
            break;
        }
    }
    open_ = false;
    if (on_end_) on_end_();
}

void Conn::close() {
    open_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Conn::append(ws::Opcode opcode, std::span<const uint8_t> payload) {
    // Frames sent after the connection ended are dropped without notice.
    if (!open_) return;
    append_masked_frame(out_, opcode, payload, next_mask());
    flush();
}

// A fresh mask per frame from a cheap generator.
MaskKey Conn::next_mask() {
    // xorshift32 steps; each call advances the state once, so consecutive frames get different
    // masks.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 17;
    mask_state_ ^= mask_state_ << 5;
    MaskKey key;
    std::memcpy(key.data(), &mask_state_, key.size());
    return key;
}

void Conn::flush() {
    // One write at a time. Frames appended meanwhile wait in out_ and leave together when the
    // completion calls flush() again.
    if (writing_ || out_.empty() || !open_) return;
    writing_ = true;
    // After the swap, out_ keeps taking frames while wire_'s bytes are written; wire_ must stay
    // untouched until the completion runs.
    std::swap(out_, wire_);
    // The handler captures this, so the Conn must outlive every write it started.
    asio::async_write(socket_, asio::buffer(wire_), [this](boost::system::error_code ec, std::size_t) {
        writing_ = false;
        wire_.clear();
        // Releases a buffer that grew past 1 MiB, so one burst does not hold that memory from then
        // on.
        if (wire_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(wire_);
        if (ec) {
            if (open_) ++counters.errors;
            close();
            return;
        }
        flush();
    });
}

// Uninitialised storage: a read fills it, so zeroing it first would be wasted work.
void Conn::grow_input(std::size_t capacity) {
    // Never shrinks; the held bytes are copied across.
    if (capacity <= in_cap_) return;
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
    if (in_len_) std::memcpy(fresh.get(), in_.get(), in_len_);
    in_ = std::move(fresh);
    in_cap_ = capacity;
}

std::size_t Conn::parse() {
    std::size_t pos = 0;
    while (pos < in_len_) {
        // Three outcomes: failure for a broken frame, an empty value for an incomplete one, or a
        // frame whose size counts its header and payload.
        auto parsed = parse_server_frame({in_.get() + pos, in_len_ - pos});
        if (!parsed) {
            // Nothing after a broken header can be framed: the connection is over.
            if (open_ && !closing_) ++counters.errors;
            close();
            // Returning in_len_ makes compact() discard everything held.
            return in_len_;
        }
        // An incomplete frame stays in the buffer until a later read completes it.
        if (!parsed->has_value()) break;
        const ServerFrame& frame = **parsed;
        pos += frame.size;
        if (frame.opcode == ws::Opcode::Binary) {
            // The payload points into in_, which compact() shifts later, so it is valid only
            // during the call.
            if (on_message_) on_message_(*this, frame.payload);
        } else if (frame.opcode == ws::Opcode::Ping && answer_pings_) {
            append(ws::Opcode::Pong, frame.payload);  // keeps the relay's heartbeat satisfied
            ++pings_;
            ++counters.pings_answered;
        } else if (frame.opcode == ws::Opcode::Pong) {
            ++pongs_;
        } else if (frame.opcode == ws::Opcode::Close) {
            if (!closing_) {
                // 1013 is counted as an eviction, any other close code as a close.
                if (close_code_of(frame.payload) == 1013) ++counters.evictions;
                else ++counters.closes;
                // The Close is echoed only once; a Close already sent by this side is not
                // repeated.
                send_close(1000);
            }
            closing_ = true;
        }
    }
    return pos;
}

void Conn::compact(std::size_t parsed) {
    if (parsed == 0) return;
    // memmove, because the source and destination ranges can overlap.
    std::memmove(in_.get(), in_.get() + parsed, in_len_ - parsed);
    in_len_ -= parsed;
}

}  // namespace brimwick::bench
