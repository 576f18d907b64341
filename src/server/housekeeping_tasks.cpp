#include "server/housekeeping_tasks.hpp"

#include <unistd.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "log/log_failure.hpp"
#include "common/process_stats.hpp"
#include "rooms/registry.hpp"
#include "server/stats_line.hpp"
#include "session/heartbeat_ring.hpp"
#include "session/session.hpp"
#include "speech/rtasr_limiter.hpp"

namespace brimwick {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kExpiryPeriod = 60s;
constexpr auto kStatsPeriod = 600s;

// What a failure line names: "{name} failed: {cause}".
constexpr std::string_view kExpiryTickName = "relay: room expiry tick";
constexpr std::string_view kStatsTickName = "relay: stats tick";
constexpr std::string_view kExpiryTaskName = "relay: room expiry task";
constexpr std::string_view kStatsTaskName = "relay: stats task";
constexpr std::string_view kHeartbeatTaskName = "relay: heartbeat task";

// Ticks at start + period, + 2 periods, ...: a late tick is followed at once by the
// ones it missed, so the schedule never drifts.
class CatchUpTicker {
public:
    CatchUpTicker(const asio::any_io_executor& executor, Clock::duration period)
        : timer_(executor), period_(period), next_(Clock::now() + period) {}

    asio::awaitable<void> wait() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        next_ += period_;
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Instant next_;
};

asio::awaitable<void> room_expiry_task(RelayState state) {
    CatchUpTicker ticker(co_await asio::this_coro::executor, kExpiryPeriod);
    for (;;) {
        co_await ticker.wait();
        // One failed sweep must not end expiry for the life of the process.
        run_logging_failure(kExpiryTickName, [&] { run_expiry_tick(state, Clock::now()); });
    }
}

asio::awaitable<void> stats_task(RelayState state) {
    // The first report measures from here.
    ProcessStatsSampler sampler(static_cast<int>(::getpid()));
    sampler.refresh();
    CatchUpTicker ticker(co_await asio::this_coro::executor, kStatsPeriod);
    for (;;) {
        co_await ticker.wait();
        run_logging_failure(kStatsTickName, [&] { log_info(take_stats_line(state, sampler)); });
    }
}

// A tick that comes late is followed at once by the ones it missed, so every slot of
// the ring is visited and no session misses a heartbeat.
asio::awaitable<void> heartbeat_task(std::shared_ptr<HeartbeatRing> ring) {
    CatchUpTicker ticker(co_await asio::this_coro::executor, HeartbeatRing::kTick);
    for (;;) {
        co_await ticker.wait();
        tick_heartbeats(*ring);
    }
}

}  // namespace

uint64_t run_expiry_tick(const RelayState& state, Instant now) {
    uint64_t removed = expire_idle_rooms(*state.rooms, kRoomMaxIdle, now);
    if (removed > 0) {
        // The stats line takes its count away each interval; a scraper needs one that
        // only grows.
        state.rooms_expired->fetch_add(removed);
        state.rooms_expired_total->fetch_add(removed);
    }
    prune_rtasr_buckets(*state.rtasr_limiter);
    return removed;
}

std::string take_stats_line(const RelayState& state, ProcessStatsSampler& sampler) {
    StatsSnapshot snapshot = snapshot_stats(*state.rooms);
    float cpu = 0.0f;
    double rss_mb = 0.0;
    if (sampler.refresh()) {
        cpu = sampler.cpu_percent().value_or(0.0f);
        rss_mb = rss_megabytes(sampler.rss_bytes().value_or(0));
    }
    uint64_t expired = state.rooms_expired->exchange(0);
    return stats_line(cpu, rss_mb, snapshot, expired);
}

void start_background_tasks(const asio::any_io_executor& executor, const RelayState& state) {
    // A task ends only if its timer fails; that is said, not swallowed.
    asio::co_spawn(executor, room_expiry_task(state),
                   [](std::exception_ptr failure) { log_failure(kExpiryTaskName, failure); });
    asio::co_spawn(executor, stats_task(state),
                   [](std::exception_ptr failure) { log_failure(kStatsTaskName, failure); });
    asio::co_spawn(executor, heartbeat_task(state.heartbeats),
                   [](std::exception_ptr failure) { log_failure(kHeartbeatTaskName, failure); });
}

}  // namespace brimwick
