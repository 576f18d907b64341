// brimwick-bench: load generator for the relay protocol against any ws://host:port.
//
// One thread, one io_context. Each connection is a plain TCP socket with a small
// WebSocket client framer of its own: frames queued while a write is in flight leave
// together in the next write, and a read parses every complete frame it brought. That
// keeps the tool's cost per frame well below a server's, so on a machine where the tool
// and the server each get one core the server's core is the one that saturates.
//
// Every load loop is bounded by a duration and a frame or connection count, and stops
// by itself. Only loopback addresses are accepted as targets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/codec.hpp"
#include "protocol/frame.hpp"

namespace brimwick::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Makes each awaited operation hand back its error code, and any byte count, as a tuple instead of
// throwing, so every call site below tests `ec` itself and a closed socket or a cancelled timer
// never unwinds a coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Steady-clock nanoseconds from an arbitrary epoch, so the value only means something when
// compared with another reading in this same process. The latency stamp is written and read here,
// which makes that comparison valid.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- process figures

struct CpuSample {
    // User plus system CPU time, already divided by the clock tick rate.
    double seconds = 0;  // user + system
    // Stays false when the stat file could not be read or parsed; CpuWindow::end then reports the
    // server as -1.
    bool ok = false;
};

// Reads /proc/<pid>/stat, where "self" means this tool. It searches from the last ')' because the
// command name in parentheses may itself hold spaces or ')'. An unreadable file yields empty text,
// no ')' is found, and a sample with ok false comes back.
CpuSample cpu_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Skipping ") " puts the state field, field 3, first in the stream, so the loop's index
    // matches the field number.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // Tick counts become seconds. For example, utime 250 plus stime 50 at 100 ticks per second
    // gives 3.0 seconds.
    return {static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)), true};
}

// The second field of statm is resident pages, so the result is pages times page size. For
// example, 2560 pages of 4096 bytes is 10 MiB. Returns nullopt when the file cannot be read, as
// with an unknown pid.
std::optional<double> rss_bytes(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/statm");
    unsigned long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return std::nullopt;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// begin() snapshots the wall clock and both CPU totals; end() divides the CPU each process used
// since then by the elapsed wall time. The server is measured only when a pid was given.
struct CpuWindow {
    explicit CpuWindow(std::string pid) : server_pid(std::move(pid)) {}
    std::string server_pid;
    CpuSample self_start, server_start;
    Clock::time_point start;
    void begin() {
        start = Clock::now();
        self_start = cpu_of("self");
        if (!server_pid.empty()) server_start = cpu_of(server_pid);
    }
    // Percent of one core used by the tool and by the server since begin().
    std::pair<double, double> end() const {
        // Example: 1.5 CPU seconds over 2 wall seconds is 75%. A multi-threaded server can exceed
        // 100.
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        auto self = cpu_of("self");
        double tool = wall > 0 ? 100.0 * (self.seconds - self_start.seconds) / wall : 0;
        // -1 means unknown; the tables print it as "n/a".
        double server = -1;
        if (!server_pid.empty()) {
            auto s = cpu_of(server_pid);
            if (s.ok && server_start.ok && wall > 0) server = 100.0 * (s.seconds - server_start.seconds) / wall;
        }
        return {tool, server};
    }
};

// ---------------------------------------------------------------- options

struct Options {
    std::string scenario;
    std::string host = "127.0.0.1";
    uint16_t port = 8787;
    std::string server_pid;
    std::string label;
    // Rooms, each with one cli and one app connection, in the throughput and latency scenarios.
    int pairs = 16;
    // Ciphertext bytes per data frame.
    std::size_t size = 128;
    // Data frames each pair may have sent but not yet seen acknowledged in the throughput
    // scenario.
    int window = 16;
    double duration = 5;
    double warmup = 1;
    // Total data frames per second across all pairs in the latency scenario, sent to the pairs in
    // turn.
    double rate = 10000;
    // Connections in the idle scenario; parse_options makes this even so the connections fill
    // whole rooms.
    int connections = 2000;
    int workers = 8;
    // Cap on data frames sent over the whole throughput run, warm-up included.
    uint64_t max_frames = 2'000'000'000;
    // Cap on churn rounds, counted across all workers together.
    int max_iterations = 1'000'000;
    bool progress = true;
};

// Exits with status 2. Because of [[noreturn]], parse_options can call it in an if with no else
// and go on as if the check passed.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "brimwick-bench: %s\n"
                 "usage: brimwick-bench throughput|latency|idle|churn [--url ws://127.0.0.1:8787]\n"
                 "  [--server-pid PID] [--label TEXT] [--duration S] [--warmup S] [--no-progress]\n"
                 "  throughput: [--pairs P] [--size BYTES] [--window W] [--max-frames N]\n"
                 "  latency:    [--pairs P] [--size BYTES] [--rate FRAMES_PER_S]\n"
                 "  idle:       [--connections N]   (N joined connections, N/2 rooms)\n"
                 "  churn:      [--workers C] [--max-iterations N]\n",
                 why);
    std::exit(2);
}

// Checks the text alone: "localhost", the IPv6 loopback with or without brackets, or anything
// beginning "127.". A name that merely resolves to loopback is refused, and a malformed "127."
// string is caught later by make_address in main.
bool is_loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// The scenario comes first, followed by option/value pairs. --no-progress is the only option that
// takes no value.
Options parse_options(int argc, char** argv) {
    if (argc < 2) usage("missing scenario");
    Options o;
    o.scenario = argv[1];
    if (o.scenario != "throughput" && o.scenario != "latency" && o.scenario != "idle" && o.scenario != "churn") {
        usage("unknown scenario");
    }
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--no-progress") {
            o.progress = false;
            continue;
        }
        // Every other option takes the next argument as its value, so an option left last with
        // nothing after it is an error.
        if (i + 1 >= argc) usage(("missing value for " + key).c_str());
        std::string value = argv[++i];
        if (key == "--url") {
            const std::string prefix = "ws://";
            if (value.rfind(prefix, 0) != 0) usage("--url must start with ws://");
            std::string rest = value.substr(prefix.size());
            // Drops any path. The last colon splits off the port, so "[::1]:8787" yields host
            // "[::1]" and port 8787. A non-numeric port, like any bad number below, throws from
            // std::stoi, std::stod or their kin, and nothing here catches it.
            rest = rest.substr(0, rest.find('/'));
            auto colon = rest.rfind(':');
            if (colon == std::string::npos) usage("--url needs a port");
            o.host = rest.substr(0, colon);
            o.port = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1)));
        } else if (key == "--server-pid") o.server_pid = value;
        else if (key == "--label") o.label = value;
        else if (key == "--pairs") o.pairs = std::stoi(value);
        else if (key == "--size") o.size = std::stoul(value);
        else if (key == "--window") o.window = std::stoi(value);
        else if (key == "--duration") o.duration = std::stod(value);
        else if (key == "--warmup") o.warmup = std::stod(value);
        else if (key == "--rate") o.rate = std::stod(value);
        else if (key == "--connections") o.connections = std::stoi(value);
        else if (key == "--workers") o.workers = std::stoi(value);
        else if (key == "--max-frames") o.max_frames = std::stoull(value);
        else if (key == "--max-iterations") o.max_iterations = std::stoi(value);
        else usage(("unknown option " + key).c_str());
    }
    // Load goes to this machine only.
    if (!is_loopback(o.host)) usage("only loopback targets are allowed");
    // Strips the brackets so make_address receives "::1".
    if (o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
    // Every run is bounded: the clamps keep durations, counts and sizes within fixed ranges,
    // whatever was asked for.
    o.duration = std::clamp(o.duration, 0.5, 600.0);
    o.warmup = std::clamp(o.warmup, 0.0, 60.0);
    o.pairs = std::clamp(o.pairs, 1, 10000);
    o.window = std::clamp(o.window, 1, 100000);
    // Masking with ~1 rounds down to even, e.g. 2001 becomes 2000, because idle opens connections
    // two per room; the minimum of 2 leaves at least one room.
    o.connections = std::clamp(o.connections, 2, 60000) & ~1;
    o.workers = std::clamp(o.workers, 1, 1000);
    // The lower bound of 16 bytes means the 8-byte send stamp the latency scenario writes into the
    // ciphertext always fits.
    o.size = std::clamp<std::size_t>(o.size, 16, 1 << 20);
    return o;
}

// ---------------------------------------------------------------- counters

struct Counters {
    uint64_t data_received = 0;
    uint64_t acks_received = 0;
    uint64_t payload_bytes = 0;  // ciphertext bytes of data frames delivered
    uint64_t evictions = 0;      // Close 1013 or an evicted frame
    uint64_t errors = 0;         // error frames, undecodable frames, transport failures
    uint64_t closes = 0;         // other Close messages and ends of stream
    uint64_t joins = 0;          // connections that saw their partner arrive
};
// One set of totals shared by every connection. All handlers run on the single io_context thread,
// so plain integers suffice, and the scenarios snapshot them by copying the struct.
Counters counters;

// ---------------------------------------------------------------- one connection

// The client half of RFC 6455 that the relay protocol needs: masked binary frames out,
// unmasked frames in, Pings answered, Close noticed.
class Conn {
public:
    using MessageHandler = std::function<void(Conn&, std::span<const uint8_t>)>;

    // The connection stays closed until connect() completes the upgrade, and append() drops
    // anything sent before then.
    explicit Conn(asio::io_context& io) : socket_(io) {}

    tcp::socket& socket() { return socket_; }
    bool open() const { return open_; }
    bool writing() const { return writing_; }
    void on_message(MessageHandler handler) { on_message_ = std::move(handler); }

    // Runs a TCP connect, turns Nagle off, writes the upgrade request and reads up to the blank
    // line that ends the response head. Only a "HTTP/1.1 101" status counts as success. Any
    // failure returns false and leaves the socket as it is.
    asio::awaitable<bool> connect(const tcp::endpoint& endpoint, const std::string& target) {
        auto [ec] = co_await socket_.async_connect(endpoint, kTuple);
        if (ec) co_return false;
        // With Nagle off, a lone small frame leaves at once instead of waiting for more data to
        // join it; latency samples depend on this.
        socket_.set_option(tcp::no_delay(true));
        std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(request), kTuple);
        (void)wn;
        if (wec) co_return false;
        asio::streambuf head;
        // async_read_until may read past the delimiter; rn is the offset just after the
        // "\r\n\r\n".
        auto [rec, rn] = co_await asio::async_read_until(socket_, head, "\r\n\r\n", kTuple);
        if (rec) co_return false;
        // Holds the head plus any frame bytes read along with it.
        std::string text(static_cast<const char*>(head.data().data()), head.size());
        if (text.rfind("HTTP/1.1 101", 0) != 0) co_return false;
        // Bytes after the response head are the first frames.
        grow_input(std::max<std::size_t>(65536, text.size()));
        // Those trailing bytes become the start of the input buffer, so read_loop parses them
        // before it reads again.
        std::memcpy(in_.get(), text.data() + rn, text.size() - rn);
        in_len_ = text.size() - rn;
        open_ = true;
        co_return true;
    }

    // Encodes into the reused scratch_ and sends it as a final binary frame (0x82 is FIN plus
    // opcode 2). append copies the payload masked into out_, so reusing scratch_ on the next call
    // is fine.
    void send_frame(const OuterFrame& frame) {
        scratch_.clear();
        encode_frame(frame, scratch_);
        append(0x82, scratch_);
    }
    void send_close(uint16_t code) {
        // A Close body is the status code in network byte order, e.g. 1000 becomes 0x03 0xE8.
        uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
        append(0x88, body);
        // Once this side has started closing, a later Close from the server or an end of stream is
        // not counted as a server-side close or an error.
        closing_ = true;
    }

    // Runs until the stream ends; every complete frame is handled as it is parsed.
    asio::awaitable<void> read_loop() {
        for (;;) {
            // parse returns the bytes it consumed; compact moves any partial frame to the front so
            // the next read completes it.
            if (in_len_ > 0) compact(parse());
            // Keeps at least 16 KiB free by doubling. For example, 60000 bytes held in 65536
            // leaves 5536 free, so the buffer grows to 120000.
            if (in_cap_ - in_len_ < 16384) grow_input(std::max<std::size_t>(in_len_ * 2, 65536));
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_.get() + in_len_, in_cap_ - in_len_),
                                                            kTuple);
            in_len_ += n;
            // A read error ends the loop. It counts only if this side neither closed nor started a
            // close: end of stream as a close, anything else except a cancelled read as an error.
            if (ec) {
                if (open_ && !closing_) {
                    if (ec == asio::error::eof) ++counters.closes;
                    else if (ec != asio::error::operation_aborted) ++counters.errors;
                }
                break;
            }
        }
        open_ = false;
        // Churn uses this callback to learn that a stream has ended before it lets the Conn go
        // away.
        if (on_end_) on_end_();
    }
    void on_end(std::function<void()> f) { on_end_ = std::move(f); }

    // Clearing open_ first makes later appends no-ops and keeps the failures caused by closing out
    // of the counters. Closing the socket cancels the pending read and any write.
    void close() {
        open_ = false;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Builds the client frame header: the FIN/opcode byte, the mask bit with a 7-bit, 16-bit or
    // 64-bit length, then a 4-byte mask. For example, a 128-byte payload gets 0x82, 0xFE, 0x00,
    // 0x80 and the mask, 8 bytes in all; the longest header is 2 + 8 + 4 = 14 bytes.
    void append(uint8_t first, std::span<const uint8_t> payload) {
        if (!open_) return;
        uint8_t header[14];
        std::size_t n = 0;
        header[n++] = first;
        const std::size_t len = payload.size();
        if (len < 126) {
            header[n++] = static_cast<uint8_t>(0x80 | len);
        } else if (len < 65536) {
            header[n++] = 0x80 | 126;
            header[n++] = static_cast<uint8_t>(len >> 8);
            header[n++] = static_cast<uint8_t>(len);
        } else {
            header[n++] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) header[n++] = static_cast<uint8_t>(len >> (8 * i));
        }
        // A fresh mask per frame from a cheap generator; the masking itself is 8 bytes a step.
        mask_state_ ^= mask_state_ << 13;
        mask_state_ ^= mask_state_ >> 17;
        mask_state_ ^= mask_state_ << 5;
        uint32_t key = mask_state_;
        // The key goes into the header in host byte order. key8 repeats the key in both halves, so
        // on either byte order byte j of key8 in memory equals mask byte j mod 4, which is what
        // the 8-byte loop needs.
        std::memcpy(header + n, &key, 4);
        n += 4;
        const std::size_t at = out_.size();
        out_.resize(at + n + len);
        std::memcpy(out_.data() + at, header, n);
        uint8_t* dst = out_.data() + at + n;
        uint64_t key8 = (static_cast<uint64_t>(key) << 32) | key;
        std::size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t x;
            std::memcpy(&x, payload.data() + i, 8);
            x ^= key8;
            std::memcpy(dst + i, &x, 8);
        }
        const uint8_t* k = header + n - 4;
        // The tail continues from a multiple of 8, so i & 3 still lines up with the mask bytes.
        for (; i < len; ++i) dst[i] = payload[i] ^ k[i & 3];
        // Sends now unless a write is already in flight; if one is, this frame leaves with the
        // next batch.
        flush();
    }

    // At most one write is ever in flight. Frames appended meanwhile collect in out_, and the swap
    // hands them to wire_ as one write, while out_ takes back wire_'s cleared storage for reuse.
    void flush() {
        if (writing_ || out_.empty() || !open_) return;
        writing_ = true;
        std::swap(out_, wire_);
        asio::async_write(socket_, asio::buffer(wire_), [this](boost::system::error_code ec, std::size_t) {
            writing_ = false;
            wire_.clear();
            // After a burst above 1 MiB the buffer is freed rather than kept at that size.
            if (wire_.capacity() > (1u << 20)) std::vector<uint8_t>().swap(wire_);
            // A failed write closes the connection so that later appends are dropped. It counts as
            // an error only when this side had not closed already.
            if (ec) {
                if (open_) ++counters.errors;
                close();
                return;
            }
            // Sends whatever was appended while this write was in flight.
            flush();
        });
    }

    // Uninitialised storage: a read fills it, so zeroing it first would be wasted work.
    void grow_input(std::size_t capacity) {
        // Never shrinks. The buffered bytes are copied into the new storage, so a partial frame
        // survives the move.
        if (capacity <= in_cap_) return;
        std::unique_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
        if (in_len_) std::memcpy(fresh.get(), in_.get(), in_len_);
        in_ = std::move(fresh);
        in_cap_ = capacity;
    }

    // Walks complete frames from the start of the buffer and stops at a partial header or payload,
    // returning the bytes consumed. Binary frames go to the handler, Pings get a Pong and Close is
    // answered; other opcodes are consumed and dropped.
    std::size_t parse() {
        std::size_t pos = 0;
        const std::size_t n = in_len_;
        while (n - pos >= 2) {
            const uint8_t* f = in_.get() + pos;
            uint64_t len = f[1] & 0x7f;
            std::size_t header = 2;
            if (len == 126) {
                if (n - pos < 4) break;
                len = (uint64_t{f[2]} << 8) | f[3];
                header = 4;
            } else if (len == 127) {
                if (n - pos < 10) break;
                len = 0;
                for (int i = 2; i < 10; ++i) len = (len << 8) | f[i];
                header = 10;
            }
            if (f[1] & 0x80) header += 4;  // servers do not mask; tolerate it anyway
            // Waits for the whole frame. For example, a 4-byte header announcing 300 bytes when
            // only 200 have arrived breaks out here until a later read brings the rest.
            if (n - pos < header + len) break;
            std::span<const uint8_t> payload(f + header, len);
            const uint8_t opcode = f[0] & 0x0f;
            // The position advances before the handler runs. Handlers may send, which touches only
            // the output buffers, so the payload span stays valid until compact runs after parse
            // returns.
            pos += header + len;
            if (opcode == 0x2) {
                if (on_message_) on_message_(*this, payload);
            } else if (opcode == 0x9) {
                // 0x8A is a final Pong echoing the Ping's payload.
                append(0x8a, payload);  // keeps the relay's heartbeat satisfied
            } else if (opcode == 0x8) {
                // The code is the first two body bytes in network byte order, or 0 when the body
                // is shorter.
                uint16_t code = len >= 2 ? static_cast<uint16_t>((payload[0] << 8) | payload[1]) : 0;
                // A Close that arrives before this side started closing is counted once, 1013 as
                // an eviction, and answered with 1000. One that arrives afterwards is the reply to
                // this side's Close.
                if (!closing_) {
                    if (code == 1013) ++counters.evictions;
                    else ++counters.closes;
                    send_close(1000);
                }
                closing_ = true;
            }
        }
        return pos;
    }

    void compact(std::size_t parsed) {
        if (parsed == 0) return;
        // Moves the unparsed tail, a partial frame or nothing, to the front.
        std::memmove(in_.get(), in_.get() + parsed, in_len_ - parsed);
        in_len_ -= parsed;
    }

    tcp::socket socket_;
    // Raw input bytes; in_len_ of them are filled and in_cap_ is the allocated size.
    std::unique_ptr<uint8_t[]> in_;
    std::size_t in_len_ = 0, in_cap_ = 0;
    // out_ holds frames waiting to be sent, wire_ the bytes of the write in flight (untouched
    // until that write completes), and scratch_ the reused encoding buffer.
    std::vector<uint8_t> out_, wire_, scratch_;
    MessageHandler on_message_;
    std::function<void()> on_end_;
    // Mixing in the object's address gives each connection its own mask sequence.
    uint32_t mask_state_ = 0x9E3779B9u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    // True only between a successful upgrade and an end of stream or close().
    bool open_ = false;
    // Set while an async_write holds wire_; churn waits for it to clear before destroying the
    // Conn.
    bool writing_ = false;
    // Set once a Close was sent or received; it keeps later ends of stream from being counted.
    bool closing_ = false;
};

std::string target_for(const std::string& room, Role role) {
    // For example, room "r1" as app gives "/ws?room_id=r1&role=app".
    return "/ws?room_id=" + room + "&role=" + std::string(role == Role::Cli ? "cli" : "app");
}

// Only the room, the role and a public key filled with one byte per role are set; every other Join
// field keeps its default.
OuterFrame join_frame(const std::string& room, Role role) {
    Join join;
    join.room_id = room;
    join.role = role;
    join.device_pubkey.fill(role == Role::Cli ? 0x11 : 0x22);
    return join;
}

// The variant name is the first key of the outer map; checking it first keeps the
// tool from decoding frames it only counts.
enum class Kind { Data, Ack, PeerJoined, Evicted, Error, Other };
// The fast path expects a one-entry map marker 0x81, then a short string header 0xa0 plus the
// key's length, then the key. For example, "data" must start 0x81, 0xA4, 'd', 'a', 't', 'a'.
// Because the length byte must match exactly, "data" can never match a longer key.
Kind kind_of(std::span<const uint8_t> bytes) {
    auto starts = [&](std::string_view name) {
        // The size check keeps the comparison within the message.
        if (bytes.size() < 2 + name.size() || bytes[0] != 0x81) return false;
        if (bytes[1] != (0xa0 | name.size())) return false;
        return std::memcmp(bytes.data() + 2, name.data(), name.size()) == 0;
    };
    if (starts("data")) return Kind::Data;
    if (starts("ack")) return Kind::Ack;
    if (starts("peer_joined")) return Kind::PeerJoined;
    if (starts("evicted")) return Kind::Evicted;
    if (starts("error")) return Kind::Error;
    // Peers may use other encodings of the same frame: fall back to the decoder.
    auto decoded = decode_frame(bytes);
    if (!decoded) return Kind::Other;
    const OuterFrame& frame = decoded.value();
    if (std::holds_alternative<Data>(frame)) return Kind::Data;
    if (std::holds_alternative<Ack>(frame)) return Kind::Ack;
    if (std::holds_alternative<PeerJoined>(frame)) return Kind::PeerJoined;
    if (std::holds_alternative<Evicted>(frame)) return Kind::Evicted;
    if (std::holds_alternative<Error>(frame)) return Kind::Error;
    return Kind::Other;
}

// ---------------------------------------------------------------- a pair of peers

struct Pair {
    std::string room;
    // Each pair owns its two connections, so they last as long as the Pair. The ready flags are
    // set by the message handlers when each side sees peer_joined.
    std::unique_ptr<Conn> cli, app;
    bool cli_ready = false, app_ready = false;
    bool ready() const { return cli_ready && app_ready; }
};

// Connects and joins cli then app (an app may only join a room its cli is in); the
// pair is ready when both saw peer_joined. The app's upgrade takes a round trip
// after the cli's join has been written, which the relay has handled by then.
asio::awaitable<bool> open_pair(asio::io_context& io, const tcp::endpoint& endpoint, Pair& pair,
                                const std::function<void(Pair&)>& wire_handlers) {
    // Both connections exist before wire_handlers runs, since the handlers it installs capture
    // them.
    pair.app = std::make_unique<Conn>(io);
    pair.cli = std::make_unique<Conn>(io);
    wire_handlers(pair);
    for (Role role : {Role::Cli, Role::App}) {
        Conn& conn = role == Role::App ? *pair.app : *pair.cli;
        // A failed connect counts as an error and returns false; a cli that already joined stays
        // open.
        if (!co_await conn.connect(endpoint, target_for(pair.room, role))) {
            ++counters.errors;
            co_return false;
        }
        // The Join is queued right after the upgrade.
        conn.send_frame(join_frame(pair.room, role));
        // The read loop runs detached and uses the Conn through `this` until its stream ends, so
        // the Conn must outlive it; churn waits for that.
        asio::co_spawn(io, conn.read_loop(), asio::detached);
    }
    co_return true;
}

// Runs `body` on the io_context with a hard time limit, then stops everything.
void run_bounded(asio::io_context& io, std::function<asio::awaitable<void>()> body, double limit_s) {
    // Whichever comes first, the body finishing or the time limit, stops the io_context.
    // Coroutines still suspended then are simply never resumed, and this returns when io.run()
    // returns.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
            io.stop();
        },
        asio::detached);
    // For example, a 1 s warm-up and 5 s duration give a 66 s limit, a 66000 ms timer.
    asio::steady_timer guard(io, std::chrono::milliseconds(static_cast<int64_t>(limit_s * 1000)));
    guard.async_wait([&](boost::system::error_code ec) {
        // ec is set when the timer was cancelled; done also stays quiet once the body has
        // finished.
        if (!ec && !done) {
            std::fprintf(stderr, "brimwick-bench: time limit reached, stopping\n");
            io.stop();
        }
    });
    io.run();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    // The timer uses the calling coroutine's executor, and through kTuple a cancelled wait returns
    // instead of throwing.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

// Waits until `ready()` or the timeout; true when ready.
asio::awaitable<bool> wait_until(std::function<bool()> ready, std::chrono::milliseconds timeout) {
    // Polls every 5 ms. Readiness is tested before the deadline, so a condition that is already
    // true returns true even with a zero timeout.
    auto deadline = Clock::now() + timeout;
    while (!ready()) {
        if (Clock::now() > deadline) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

std::string fmt(double v, int digits = 1) {
    char buf[64];
    // Fixed-point with the given decimals, e.g. fmt(12.345) gives "12.3" and fmt(12.345, 0) gives
    // "12".
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_table(const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::printf("%s\n", title.c_str());
    // Keys are padded to 28 columns so the values line up.
    for (auto& [k, v] : rows) std::printf("  %-28s %s\n", k.c_str(), v.c_str());
}

std::string json_line(const Options& o, const std::vector<std::pair<std::string, std::string>>& numbers) {
    // Each value goes in unquoted, as given, so callers pass numbers or "null". For example,
    // {"pairs", "16"} adds ,"pairs":16.
    std::string line = "{\"scenario\":\"" + o.scenario + "\",\"label\":\"" + o.label + "\"";
    for (auto& [k, v] : numbers) line += ",\"" + k + "\":" + v;
    return line + "}";
}

// Progress on stderr once a second for runs longer than a few seconds.
struct Progress {
    // Holds a reference to the options, so it must not outlive them.
    const Options& o;
    Clock::time_point start = Clock::now(), last = Clock::now();
    void tick(const std::string& text) {
        // Silent when progress is off or the run is under 4 s, and otherwise at most one line per
        // second.
        if (!o.progress || o.duration < 4) return;
        auto now = Clock::now();
        if (now - last < 1s) return;
        last = now;
        std::fprintf(stderr, "  [%s %4.0fs] %s\n", o.scenario.c_str(),
                     std::chrono::duration<double>(now - start).count(), text.c_str());
    }
};

std::string unique_prefix() {
    // The pid plus the nanosecond clock modulo 10^9 gives each run its own room names on a shared
    // server. For example, "bench-4242-123456789-" followed by a pair index.
    return "bench-" + std::to_string(getpid()) + "-" + std::to_string(now_ns() % 1000000000) + "-";
}

// ---------------------------------------------------------------- throughput

int run_throughput(const Options& o, const tcp::endpoint& endpoint) {
    // The concurrency hint of 1 matches the single thread that runs everything.
    asio::io_context io(1);
    // Sized once and never resized, so the Pair pointers captured in the handlers stay valid.
    std::vector<Pair> pairs(static_cast<std::size_t>(o.pairs));
    const std::string prefix = unique_prefix();
    // Cleared at the end so that late acks stop refilling the windows.
    bool sending = true;
    uint64_t sent = 0;
    std::vector<uint8_t> ciphertext(o.size, 0x5a);

    // Each pair reuses one Data frame, bumping its seq per send. in_flight counts unacknowledged
    // frames; each ack frees one slot and sends one more, so a pair keeps `window` frames
    // outstanding.
    auto wire = [&](Pair& pair) {
        auto data = std::make_shared<OuterFrame>(Data{pair.room, Direction::CliToApp, 0, {}, ciphertext});
        auto in_flight = std::make_shared<int>(0);
        auto send_more = [&, data, in_flight](Conn& cli) {
            // For example, with window 16, peer_joined sends 16 frames at once, and each ack after
            // that sends exactly one, until sending stops or the run-wide max_frames is reached.
            while (sending && *in_flight < o.window && sent < o.max_frames) {
                auto& d = std::get<Data>(*data);
                ++d.seq;
                cli.send_frame(*data);
                ++*in_flight;
                ++sent;
            }
        };
        Pair* p = &pair;
        // The cli starts sending as soon as it sees its app arrive, so traffic begins before every
        // pair is ready and runs through the warm-up.
        pair.cli->on_message([&, p, in_flight, send_more](Conn& cli, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::Ack:
                    ++counters.acks_received;
                    --*in_flight;
                    send_more(cli);
                    break;
                case Kind::PeerJoined:
                    ++counters.joins;
                    p->cli_ready = true;
                    send_more(cli);
                    break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
        // The app fully decodes each data frame to count its ciphertext and to acknowledge with
        // the same seq.
        pair.app->on_message([&, p](Conn& app, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::Data: {
                    auto decoded = decode_frame(bytes);
                    if (!decoded || !std::holds_alternative<Data>(decoded.value())) {
                        ++counters.errors;
                        break;
                    }
                    const Data& d = std::get<Data>(decoded.value());
                    ++counters.data_received;
                    counters.payload_bytes += d.ciphertext.size();
                    app.send_frame(Ack{p->room, Direction::AppToCli, d.seq});
                    break;
                }
                case Kind::PeerJoined:
                    ++counters.joins;
                    p->app_ready = true;
                    break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
    };

    // The snapshots bracket the measured window, so traffic during the warm-up is left out; the
    // evictions/errors/closes columns print whole-run totals.
    Counters at_start{}, at_end{};
    double seconds = 0;
    std::pair<double, double> cpu{0, -1};
    bool all_ready = false;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            // Pairs are opened one after another, each awaiting its upgrades.
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                pairs[i].room = prefix + std::to_string(i);
                co_await open_pair(io, endpoint, pairs[i], wire);
            }
            // Every pair must see peer_joined on both sides within 10 s, or the run reports
            // failure.
            all_ready = co_await wait_until(
                [&] { return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.ready(); }); },
                10s);
            if (!all_ready) co_return;
            co_await sleep_for(std::chrono::milliseconds(static_cast<int64_t>(o.warmup * 1000)));
            CpuWindow window{o.server_pid};
            window.begin();
            at_start = counters;
            Progress progress{o};
            auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            // last is never updated, so each progress line shows the frames relayed since
            // measurement began.
            uint64_t last = counters.data_received + counters.acks_received;
            // Ends at the duration, or earlier once max_frames have been sent.
            while (Clock::now() < end && sent < o.max_frames) {
                co_await sleep_for(50ms);
                uint64_t total = counters.data_received + counters.acks_received;
                progress.tick("relayed frames=" + std::to_string(total - last));
            }
            at_end = counters;
            seconds = std::chrono::duration<double>(Clock::now() - window.start).count();
            cpu = window.end();
            // Set after the snapshots; the body then returns and run_bounded stops the io_context.
            sending = false;
        },
        o.warmup + o.duration + 60);
    if (!all_ready) {
        std::fprintf(stderr, "brimwick-bench: pairs did not all join (errors=%llu)\n",
                     static_cast<unsigned long long>(counters.errors));
        return 1;
    }
    // Counts both directions: data delivered to apps and acks delivered to clis. For example,
    // 100000 of each over 2 s is 100000 frames per second.
    double frames = static_cast<double>((at_end.data_received - at_start.data_received) +
                                        (at_end.acks_received - at_start.acks_received));
    double fps = frames / seconds;
    // Only data ciphertext, in decimal megabytes.
    double mbps = static_cast<double>(at_end.payload_bytes - at_start.payload_bytes) / seconds / 1e6;
    print_table("throughput " + o.label + " (pairs=" + std::to_string(o.pairs) + " size=" + std::to_string(o.size) +
                    " window=" + std::to_string(o.window) + ")",
                {{"relayed frames/s", fmt(fps, 0)},
                 {"payload MB/s", fmt(mbps, 1)},
                 {"seconds", fmt(seconds, 2)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"pairs", std::to_string(o.pairs)},
                                      {"size", std::to_string(o.size)},
                                      {"window", std::to_string(o.window)},
                                      {"frames_per_s", fmt(fps, 0)},
                                      {"payload_mb_per_s", fmt(mbps, 2)},
                                      {"evictions", std::to_string(counters.evictions)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"closes", std::to_string(counters.closes)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    return 0;
}

// ---------------------------------------------------------------- latency

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) ;
    k = std::clamp<std::size_t>(k, 1, v.size()) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Open-loop pacing: frames leave on schedule whatever the replies, and each delay is the app's
// arrival time minus the send stamp carried in the first 8 ciphertext bytes.
int run_latency(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    std::vector<Pair> pairs(static_cast<std::size_t>(o.pairs));
    const std::string prefix = unique_prefix();
    bool measuring = false;
    Clock::time_point measure_start;
    // Delays in microseconds, one bucket per whole second since measurement began.
    std::vector<std::vector<double>> per_second;  // microseconds, by second of the run
    // One reusable frame per pair, at the same index as its pair.
    std::vector<std::shared_ptr<OuterFrame>> data_frames;

    auto wire = [&](Pair& pair) {
        Pair* p = &pair;
        pair.cli->on_message([p](Conn&, std::span<const uint8_t> bytes) {
            switch (kind_of(bytes)) {
                case Kind::PeerJoined: ++counters.joins; p->cli_ready = true; break;
                case Kind::Ack: ++counters.acks_received; break;
                case Kind::Evicted: ++counters.evictions; break;
                case Kind::Error: ++counters.errors; break;
                default: break;
            }
        });
        pair.app->on_message([&, p](Conn& app, std::span<const uint8_t> bytes) {
            Kind kind = kind_of(bytes);
            if (kind == Kind::Data) {
                // Taken before decoding, so the decode cost is not part of the sample.
                const int64_t arrived = now_ns();
                auto decoded = decode_frame(bytes);
                if (!decoded || !std::holds_alternative<Data>(decoded.value())) {
                    ++counters.errors;
                    return;
                }
                const Data& d = std::get<Data>(decoded.value());
                ++counters.data_received;
                int64_t stamp = 0;
                // The stamp is read back in host byte order by the same process that wrote it, and
                // size is at least 16, so the bytes are always there.
                if (d.ciphertext.size() >= 8) std::memcpy(&stamp, d.ciphertext.data(), 8);
                // Sampling depends on the flag at arrival time, so a frame sent late in the
                // warm-up that arrives after measurement starts is sampled.
                if (measuring && stamp > 0) {
                    auto second = static_cast<std::size_t>(
                        std::chrono::duration<double>(Clock::now() - measure_start).count());
                    if (second >= per_second.size()) per_second.resize(second + 1);
                    // Nanoseconds to microseconds, e.g. 45300 ns becomes 45.3.
                    per_second[second].push_back(static_cast<double>(arrived - stamp) / 1000.0);
                }
                app.send_frame(Ack{p->room, Direction::AppToCli, d.seq});
            } else if (kind == Kind::PeerJoined) {
                ++counters.joins;
                p->app_ready = true;
            } else if (kind == Kind::Evicted) {
                ++counters.evictions;
            } else if (kind == Kind::Error) {
                ++counters.errors;
            }
        });
    };

    std::pair<double, double> cpu{0, -1};
    bool all_ready = false;
    uint64_t sent_total = 0;
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                pairs[i].room = prefix + std::to_string(i);
                co_await open_pair(io, endpoint, pairs[i], wire);
                data_frames.push_back(std::make_shared<OuterFrame>(
                    Data{pairs[i].room, Direction::CliToApp, 0, {}, std::vector<uint8_t>(o.size, 0x33)}));
            }
            all_ready = co_await wait_until(
                [&] { return std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.ready(); }); },
                10s);
            if (!all_ready) co_return;
            // Paced sending: each tick sends what the fixed rate owes so far, spread
            // over the pairs in turn; the warm-up runs at the same rate unmeasured.
            asio::steady_timer tick(io);
            const auto begin = Clock::now();
            const auto warm_end = begin + std::chrono::milliseconds(static_cast<int64_t>(o.warmup * 1000));
            // The warm-up runs first at the same rate; measurement fills the `duration` that
            // follows.
            const auto end = warm_end + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            CpuWindow window{o.server_pid};
            Progress progress{o};
            uint64_t sent = 0;
            std::size_t next_pair = 0;
            for (;;) {
                auto now = Clock::now();
                if (now >= end) break;
                // Measurement starts on the first tick past the warm-up, and the CPU window opens
                // at the same moment.
                if (!measuring && now >= warm_end) {
                    measuring = true;
                    measure_start = now;
                    window.begin();
                }
                // owed counts from the start of sending, so a late tick sends its whole backlog
                // and the rate holds on average. For example, at 10000 per second, 15.3 ms in, 153
                // frames are owed.
                auto owed = static_cast<uint64_t>(std::chrono::duration<double>(now - begin).count() * o.rate);
                while (sent < owed) {
                    Pair& pair = pairs[next_pair];
                    auto& frame = *data_frames[next_pair];
                    // Pairs take turns, so each carries rate divided by pairs.
                    next_pair = (next_pair + 1) % pairs.size();
                    auto& d = std::get<Data>(frame);
                    ++d.seq;
                    int64_t stamp = now_ns();
                    // The stamp overwrites the start of the shared frame's ciphertext; send_frame
                    // encodes it at once, so the next overwrite cannot reach a queued frame.
                    std::memcpy(d.ciphertext.data(), &stamp, 8);
                    pair.cli->send_frame(frame);
                    ++sent;
                }
                if (measuring) progress.tick("received=" + std::to_string(counters.data_received));
                // Ticks every 200 µs, about two frames per tick at the default rate.
                tick.expires_after(200us);
                co_await tick.async_wait(kTuple);
            }
            sent_total = sent;
            cpu = window.end();
            measuring = false;
            // Arrivals after the flag clears are not sampled; the pause lets them drain before
            // run_bounded stops.
            co_await sleep_for(200ms);  // frames in flight are not measured
        },
        o.warmup + o.duration + 60);
    if (!all_ready) {
        std::fprintf(stderr, "brimwick-bench: pairs did not all join\n");
        return 1;
    }
    std::vector<double> all, p99s;
    for (auto& second : per_second) {
        // A second with fewer than 100 samples is left out of every figure. At --rate 50, every
        // second is, so the samples print as 0.
        if (second.size() < 100) continue;  // a partial last second says little
        all.insert(all.end(), second.begin(), second.end());
        // This reorders the bucket, but only after it has been copied into `all`.
        p99s.push_back(percentile(second, 0.99));
    }
    double p50 = percentile(all, 0.5), p99 = percentile(all, 0.99), p999 = percentile(all, 0.999);
    double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    // The median of the per-second p99s, which one bad second moves little.
    double median_p99 = percentile(p99s, 0.5);
    print_table("latency " + o.label + " (pairs=" + std::to_string(o.pairs) + " size=" + std::to_string(o.size) +
                    " rate=" + fmt(o.rate, 0) + "/s)",
                {{"samples", std::to_string(all.size())},
                 {"p50 us", fmt(p50)},
                 {"p99 us", fmt(p99)},
                 {"p99.9 us", fmt(p999)},
                 {"max us", fmt(max)},
                 {"median per-second p99 us", fmt(median_p99)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"rate", fmt(o.rate, 0)},
                                      {"size", std::to_string(o.size)},
                                      {"sent", std::to_string(sent_total)},
                                      {"samples", std::to_string(all.size())},
                                      {"p50_us", fmt(p50)},
                                      {"p99_us", fmt(p99)},
                                      {"p999_us", fmt(p999)},
                                      {"max_us", fmt(max)},
                                      {"median_p99_us", fmt(median_p99)},
                                      {"evictions", std::to_string(counters.evictions)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    return 0;
}

// ---------------------------------------------------------------- idle

int run_idle(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    // connections is even, so this is exact: 2000 connections make 1000 rooms.
    const std::size_t rooms = static_cast<std::size_t>(o.connections / 2);
    std::vector<Pair> pairs(rooms);
    const std::string prefix = unique_prefix();
    // The handlers only mark readiness and count; no data is ever sent, so the connections stay
    // idle apart from pings.
    auto wire = [](Pair& pair) {
        Pair* p = &pair;
        for (Conn* conn : {pair.cli.get(), pair.app.get()}) {
            const bool is_cli = conn == pair.cli.get();
            conn->on_message([p, is_cli](Conn&, std::span<const uint8_t> bytes) {
                switch (kind_of(bytes)) {
                    case Kind::PeerJoined:
                        ++counters.joins;
                        (is_cli ? p->cli_ready : p->app_ready) = true;
                        break;
                    case Kind::Evicted: ++counters.evictions; break;
                    case Kind::Error: ++counters.errors; break;
                    default: break;
                }
            });
        }
    };
    std::optional<double> rss_base, rss_half, rss_full;
    bool ok = false;
    // Opens rooms [from, to) with a bounded number of handshakes at once.
    auto open_range = [&](std::size_t from, std::size_t to) -> asio::awaitable<bool> {
        constexpr std::size_t kConcurrent = 32;
        std::size_t next = from, running = 0;
        while (next < to || running > 0) {
            while (next < to && running < kConcurrent) {
                pairs[next].room = prefix + std::to_string(next);
                ++running;
                asio::co_spawn(io, open_pair(io, endpoint, pairs[next], wire),
                               [&running](std::exception_ptr, bool) { --running; });
                ++next;
            }
            co_await sleep_for(2ms);
        }
        co_return co_await wait_until(
            [&] { return std::all_of(pairs.begin() + from, pairs.begin() + to, [](const Pair& p) { return p.ready(); }); },
            30s);
    };
    auto settle_and_measure = [&]() -> asio::awaitable<std::optional<double>> {
        // RSS is read after a pause so the server's memory reflects the joins just made.
        co_await sleep_for(1500ms);  // let the server finish its joins and first pings
        co_return o.server_pid.empty() ? std::nullopt : rss_bytes(o.server_pid);
    };
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            if (!o.server_pid.empty()) rss_base = rss_bytes(o.server_pid);
            // For example, 2000 connections give 1000 rooms; the first half is 500 rooms, or 1000
            // connections.
            if (!co_await open_range(0, rooms / 2)) co_return;
            rss_half = co_await settle_and_measure();
            if (o.progress) std::fprintf(stderr, "  [idle] %zu connections joined\n", rooms);
            if (!co_await open_range(rooms / 2, rooms)) co_return;
            rss_full = co_await settle_and_measure();
            ok = true;
        },
        180);
    if (!ok) {
        std::fprintf(stderr, "brimwick-bench: not every connection joined (errors=%llu)\n",
                     static_cast<unsigned long long>(counters.errors));
        return 1;
    }
    // The slope covers only the second half, so memory the server held before, or spent on the
    // first half, cancels out. For example, rooms 1001 gives 1000 and 2002 connections, a
    // difference of 1002.
    const double half_conns = static_cast<double>(rooms / 2 * 2), full_conns = static_cast<double>(rooms * 2);
    double slope = -1;
    // Needs both readings, which exist only with --server-pid; -1 prints as n/a.
    if (rss_half && rss_full) slope = (*rss_full - *rss_half) / (full_conns - half_conns);
    // Bytes become whole KiB, or "n/a" when unknown; the JSON line turns "n/a" into null.
    auto kib = [](std::optional<double> v) { return v ? fmt(*v / 1024, 0) : std::string("n/a"); };
    print_table("idle " + o.label + " (connections=" + std::to_string(o.connections) + ")",
                {{"server RSS before KiB", kib(rss_base)},
                 {"server RSS at N/2 KiB", kib(rss_half)},
                 {"server RSS at N KiB", kib(rss_full)},
                 {"bytes per connection", slope < 0 ? "n/a (needs --server-pid)" : fmt(slope, 0)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)}});
    std::printf("%s\n", json_line(o, {{"connections", std::to_string(o.connections)},
                                      {"rss_base_kib", kib(rss_base) == "n/a" ? "null" : kib(rss_base)},
                                      {"rss_half_kib", kib(rss_half) == "n/a" ? "null" : kib(rss_half)},
                                      {"rss_full_kib", kib(rss_full) == "n/a" ? "null" : kib(rss_full)},
                                      {"bytes_per_connection", slope < 0 ? "null" : fmt(slope, 0)},
                                      {"errors", std::to_string(counters.errors)}})
                            .c_str());
    return 0;
}

// ---------------------------------------------------------------- churn

int run_churn(const Options& o, const tcp::endpoint& endpoint) {
    asio::io_context io(1);
    const std::string prefix = unique_prefix();
    uint64_t pairs_done = 0, failures = 0;
    int iterations = 0;
    bool stop = false;
    std::pair<double, double> cpu{0, -1};
    double seconds = 0;

    // Each round opens a fresh room, waits up to 5 s for both peers to see each other, closes both
    // with 1000, and waits for the streams to end. iterations is shared, so max_iterations bounds
    // all workers together.
    auto worker = [&](int id) -> asio::awaitable<void> {
        for (int round = 0; !stop && iterations < o.max_iterations; ++round) {
            ++iterations;
            // Local to the coroutine frame, so the waits below keep its Conns alive until their
            // read loops and writes are done.
            Pair pair;
            pair.room = prefix + std::to_string(id) + "-" + std::to_string(round);
            auto wire = [](Pair& pr) {
                Pair* p = &pr;
                for (Conn* conn : {pr.cli.get(), pr.app.get()}) {
                    const bool is_cli = conn == pr.cli.get();
                    conn->on_message([p, is_cli](Conn&, std::span<const uint8_t> bytes) {
                        Kind kind = kind_of(bytes);
                        if (kind == Kind::PeerJoined) (is_cli ? p->cli_ready : p->app_ready) = true;
                        else if (kind == Kind::Error) ++counters.errors;
                        else if (kind == Kind::Evicted) ++counters.evictions;
                    });
                }
            };
            int ended = 0;
            bool opened = co_await open_pair(io, endpoint, pair, wire);
            // open_pair has only spawned the read loops, so these callbacks are installed before
            // those loops have run.
            if (pair.app) pair.app->on_end([&ended] { ++ended; });
            if (pair.cli) pair.cli->on_end([&ended] { ++ended; });
            // When opening failed, the wait is skipped and the round counts as a failure.
            bool joined = opened && co_await wait_until([&] { return pair.ready(); }, 5s);
            if (joined) {
                // Counted here, two per pair, because these handlers do not count joins.
                counters.joins += 2;
                ++pairs_done;
            } else {
                ++failures;
            }
            // A WebSocket close from both sides, then wait for the relay to end both streams.
            int started = 0;
            for (Conn* conn : {pair.app.get(), pair.cli.get()}) {
                if (conn && conn->open()) {
                    conn->send_close(1000);
                    ++started;
                }
            }
            co_await wait_until([&] { return ended >= started; }, 3s);
            // The hard close comes after at most 3 s either way; it cancels the reads, and that
            // ending is not counted as an error.
            if (pair.app) pair.app->close();
            if (pair.cli) pair.cli->close();
            // Let the read loops and writes see the closed sockets before the pair goes away.
            while (ended < started || (pair.app && pair.app->writing()) || (pair.cli && pair.cli->writing())) {
                co_await sleep_for(1ms);
            }
        }
    };

    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            CpuWindow window{o.server_pid};
            window.begin();
            // Each worker's completion handler decrements this, so the loop below ends early once
            // all hit max_iterations.
            int running = o.workers;
            for (int id = 0; id < o.workers; ++id) {
                asio::co_spawn(io, worker(id), [&running](std::exception_ptr) { --running; });
            }
            Progress progress{o};
            auto end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.duration * 1000));
            while (Clock::now() < end && running > 0) {
                co_await sleep_for(20ms);
                progress.tick("pairs=" + std::to_string(pairs_done));
            }
            seconds = std::chrono::duration<double>(Clock::now() - window.start).count();
            cpu = window.end();
            // Workers see the flag when they start their next round; up to 10 s is allowed for
            // rounds in progress to finish.
            stop = true;
            co_await wait_until([&] { return running == 0; }, 10s);
        },
        o.duration + 30);
    // Two joins per completed pair: 3000 pairs in 5 s is 1200 joins per second.
    double joins_per_s = static_cast<double>(pairs_done * 2) / seconds;
    print_table("churn " + o.label + " (workers=" + std::to_string(o.workers) + ")",
                {{"joins/s", fmt(joins_per_s, 0)},
                 {"pairs", std::to_string(pairs_done)},
                 {"failed pairs", std::to_string(failures)},
                 {"evictions/errors/closes", std::to_string(counters.evictions) + "/" + std::to_string(counters.errors) +
                                                 "/" + std::to_string(counters.closes)},
                 {"tool cpu %", fmt(cpu.first)},
                 {"server cpu %", cpu.second < 0 ? "n/a" : fmt(cpu.second)}});
    std::printf("%s\n", json_line(o, {{"workers", std::to_string(o.workers)},
                                      {"joins_per_s", fmt(joins_per_s, 0)},
                                      {"pairs", std::to_string(pairs_done)},
                                      {"failed_pairs", std::to_string(failures)},
                                      {"errors", std::to_string(counters.errors)},
                                      {"tool_cpu_pct", fmt(cpu.first)},
                                      {"server_cpu_pct", fmt(cpu.second)}})
                            .c_str());
    // Exits 1 when more rounds failed than succeeded.
    return failures > pairs_done ? 1 : 0;
}

}  // namespace
}  // namespace brimwick::bench

int main(int argc, char** argv) {
    using namespace brimwick::bench;
    // Parses the options, raises the descriptor limit, resolves the address and runs one scenario,
    // whose result is the exit status.
    Options o = parse_options(argc, argv);
    // Many idle connections need many descriptors.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Raises the soft limit to the hard one; failures are ignored, and a run then fails only
        // once it runs out of descriptors.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    boost::system::error_code ec;
    // make_address parses literal addresses only, so "localhost" is replaced by 127.0.0.1.
    auto address = boost::asio::ip::make_address(o.host == "localhost" ? "127.0.0.1" : o.host, ec);
    if (ec) usage("bad host");
    tcp::endpoint endpoint(address, o.port);
    // Line buffering makes each table line and the JSON line appear as printed, even when stdout
    // is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.scenario == "throughput") return run_throughput(o, endpoint);
    if (o.scenario == "latency") return run_latency(o, endpoint);
    if (o.scenario == "idle") return run_idle(o, endpoint);
    // Churn is the only scenario left, since parse_options rejects any other name.
    return run_churn(o, endpoint);
}
