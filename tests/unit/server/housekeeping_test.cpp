// The two housekeeping ticks, driven directly with the instant they see: expired rooms
// are counted into exactly one stats line, whose census matches the registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include "server/housekeeping_tasks.hpp"
#include "rooms/registry.hpp"
#include "unit/rooms/registry_test_support.hpp"

namespace brimwick {
namespace {

using testing_support::bytes32;
using testing_support::make_join;

std::string field(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "<missing>";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

TEST(Housekeeping, ExpiredRoomsAreReportedOnceThenTheCountStartsAgain) {
    RelayState state = make_relay_state(RelayConfig{});
    const Instant start = Clock::now();
    auto [idle_cli, idle_request] = make_join("idle", Role::Cli, 1, bytes32(1));
    ASSERT_TRUE(join_room(*state.rooms, std::move(idle_request), start));
    auto [busy_cli, busy_request] = make_join("busy", Role::Cli, 2, bytes32(2));
    ASSERT_TRUE(join_room(*state.rooms, std::move(busy_request), start + kRoomMaxIdle));

    // Exactly the maximum idle time stays; a moment more goes.
    EXPECT_EQ(run_expiry_tick(state, start + kRoomMaxIdle), 0u);
    EXPECT_EQ(run_expiry_tick(state, start + kRoomMaxIdle + std::chrono::nanoseconds(1)), 1u);
    auto frames = idle_cli.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::get<Error>(frames[0]).code, ErrorCode::RoomExpired);

    ProcessStatsSampler sampler(static_cast<int>(::getpid()));
    sampler.refresh();
    std::string first = take_stats_line(state, sampler);
    EXPECT_EQ(first.rfind("relay stats: cpu_percent=", 0), 0u) << first;
    EXPECT_EQ(field(first, "rooms_expired_last_interval"), "1");
    EXPECT_EQ(field(first, "rooms_total"), "1");
    EXPECT_EQ(field(first, "cli_idle"), "1");
    EXPECT_NE(field(first, "memory_rss_mb"), "0.0");  // this process is known to /proc
    std::string second = take_stats_line(state, sampler);
    EXPECT_EQ(field(second, "rooms_expired_last_interval"), "0");
    // The running total a scraper reads survives the line's reset.
    EXPECT_EQ(state.rooms_expired_total->load(), 1u);
}

}  // namespace
}  // namespace brimwick
