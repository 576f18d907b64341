// One relay connection of the load generator: a plain TCP socket that upgrades, then
// writes masked frames and parses the server's frames with the client toolkit in
// src/client. Frames queued while a write is in flight leave together in the next
// write, and a read parses every complete frame it brought, so the tool spends far
// less per frame than the server it measures. Never blocks the thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/ws_frames.hpp"
#include "event_loop.hpp"
#include "protocol/frame.hpp"

namespace brimwick::bench {

struct Counters {
    uint64_t data_received = 0;
    uint64_t acks_received = 0;
    uint64_t payload_bytes = 0;  // ciphertext bytes of data frames delivered
    uint64_t evictions = 0;      // Close 1013 or an evicted frame
    uint64_t errors = 0;         // error frames, undecodable frames, transport failures
    uint64_t closes = 0;         // other Close messages and ends of stream
    uint64_t joins = 0;          // connections that saw their partner arrive
    uint64_t pings_answered = 0; // the relay's heartbeat Pings, each answered by a Pong
};
// A process runs one scenario, so one set of counters serves every connection.
extern Counters counters;

// Why connections failed to open, by cause ("connect: Connection refused",
// "upgrade answer: HTTP 503", ...): what stopped a run shows by name, not only as a count.
void note_failure(const std::string& cause);
const std::map<std::string, uint64_t>& failures();

// A connection starts reading into a small buffer, since an idle one only ever gets
// peer_joined and Pings (thousands of them are held at once); each read that fills
// what it was offered doubles the next one, up to kMaxReadBytes, so a busy connection
// soon reads in large batches.
inline constexpr std::size_t kFirstReadBytes = 1024;
inline constexpr std::size_t kMaxReadBytes = 65536;

// The client half of RFC 6455 that the relay protocol needs: masked binary frames out,
// unmasked frames in, Pings answered, Close noticed.
class Conn {
public:
    using MessageHandler = std::function<void(Conn&, std::span<const uint8_t>)>;

    explicit Conn(asio::io_context& io) : socket_(io) {}

    tcp::socket& socket() { return socket_; }
    bool open() const { return open_; }
    bool writing() const { return writing_; }
    void on_message(MessageHandler handler) { on_message_ = std::move(handler); }
    void on_end(std::function<void()> f) { on_end_ = std::move(f); }

    // Connects from `source` when given (the kernel's choice otherwise), upgrades on
    // `target`; a failure is counted under its cause.
    asio::awaitable<bool> connect(const tcp::endpoint& endpoint, const std::string& target,
                                  std::optional<asio::ip::address_v4> source = std::nullopt);
    // When the upgrade request started on the connected socket (now_ns()).
    int64_t upgrade_started_ns() const { return upgrade_started_ns_; }
    // The relay's Pings this connection has answered.
    uint32_t pings() const { return pings_; }
    // A connection that stops answering Pings stands for a peer that went silent: the
    // relay's heartbeat should end it.
    void stop_answering_pings() { answer_pings_ = false; }

    void send_frame(const OuterFrame& frame);
    void send_close(uint16_t code);
    void send_ping();
    // Pongs the relay sent back: it has handled everything sent before the Ping.
    uint32_t pongs() const { return pongs_; }

    // Runs until the stream ends; every complete frame is handled as it is parsed.
    asio::awaitable<void> read_loop();

    void close();

private:
    void append(ws::Opcode opcode, std::span<const uint8_t> payload);
    MaskKey next_mask();
    void flush();
    void grow_input(std::size_t capacity);
    std::size_t parse();
    void compact(std::size_t parsed);

    tcp::socket socket_;
    std::unique_ptr<uint8_t[]> in_;
    std::size_t in_len_ = 0, in_cap_ = 0;
    std::size_t read_size_ = kFirstReadBytes;
    int64_t upgrade_started_ns_ = 0;
    uint32_t pings_ = 0;
    uint32_t pongs_ = 0;
    std::vector<uint8_t> out_, wire_, scratch_;
    MessageHandler on_message_;
    std::function<void()> on_end_;
    uint32_t mask_state_ = 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool answer_pings_ = true;
};

}  // namespace brimwick::bench
