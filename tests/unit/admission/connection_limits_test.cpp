/*
 * Tests for try_acquire_connection, which counts a connection against a shared total and a
 * per-address table and hands back a ConnectionGuard that uncounts it when destroyed. The fixture
 * owns one counter and one table shared by every guard in a test. Its limits are plain fields that
 * a test may change between acquisitions. The tests check which refusal comes first, that refused
 * attempts leave no trace, and that each guard releases its count once, even after being moved.
 */
#include "admission/connection_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace brimwick {
namespace {

class ConnectionLimitsTest : public ::testing::Test {
protected:
    // Reads max_total and max_per_ip on each call, so a test can tighten a limit partway through
    // and the next acquisition sees it.
    Result<ConnectionGuard, ConnectionLimitError> acquire(const char* ip) {
        return try_acquire_connection(active, table, max_total, max_per_ip,
                                      boost::asio::ip::make_address(ip));
    }
    // Gives 0 for an address with no entry, because the table drops an entry once its count falls
    // to zero.
    uint64_t count_for(const char* ip) {
        auto it = table->counts.find(boost::asio::ip::make_address(ip));
        return it == table->counts.end() ? 0 : it->second;
    }

    std::shared_ptr<std::atomic<uint64_t>> active = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<ConnectionsPerAddress> table = std::make_shared<ConnectionsPerAddress>();
    uint64_t max_total = 10;
    uint64_t max_per_ip = 2;
};

TEST_F(ConnectionLimitsTest, PerAddressLimitAndReleaseOnDestruction) {
    std::vector<ConnectionGuard> guards;
    guards.push_back(std::move(acquire("10.0.0.1").value()));
    guards.push_back(std::move(acquire("10.0.0.1").value()));
    auto third = acquire("10.0.0.1");
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), ConnectionLimitError::PerIp);
    EXPECT_EQ(active->load(), 2u);
    EXPECT_EQ(count_for("10.0.0.1"), 2u);

    EXPECT_TRUE(acquire("::ffff:10.0.0.2").has_value()) << "an IPv6 address is its own key";

    // The guard acquired for the mapped address was a temporary and was already released, so one
    // pop leaves one counted connection, not two.
    guards.pop_back();
    EXPECT_EQ(active->load(), 1u);
    EXPECT_EQ(count_for("10.0.0.1"), 1u);
    // One release brings the address back under its limit of two, so it is admitted again.
    guards.push_back(std::move(acquire("10.0.0.1").value()));
    guards.clear();
    EXPECT_EQ(active->load(), 0u);
    EXPECT_TRUE(table->counts.empty()) << "entries go when their count falls to 0";
}

TEST_F(ConnectionLimitsTest, ZeroPerAddressMeansOne) {
    max_per_ip = 0;
    auto first = acquire("192.0.2.7");
    ASSERT_TRUE(first.has_value());
    auto second = acquire("192.0.2.7");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), ConnectionLimitError::PerIp);
}

TEST_F(ConnectionLimitsTest, GlobalRefusalComesFirstAndLeavesNoEntry) {
    max_total = 1;
    auto held = acquire("10.0.0.1");
    ASSERT_TRUE(held.has_value());
    auto refused = acquire("10.0.0.9");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ConnectionLimitError::Global);
    EXPECT_EQ(active->load(), 1u);
    EXPECT_EQ(table->counts.count(boost::asio::ip::make_address("10.0.0.9")), 0u);

    // With one guard still held, a total of zero is already exceeded, and the refusal is reported
    // as Global.
    max_total = 0;
    EXPECT_EQ(acquire("10.0.0.5").error(), ConnectionLimitError::Global);
}

TEST_F(ConnectionLimitsTest, MovedGuardReleasesExactlyOnce) {
    {
        auto result = acquire("10.0.0.1");
        ASSERT_TRUE(result.has_value());
        std::optional<ConnectionGuard> moved(std::move(result.value()));
        ConnectionGuard again(std::move(*moved));
        moved.reset();  // the moved-from guard uncounts nothing
        EXPECT_EQ(active->load(), 1u);
        EXPECT_EQ(again.address(), boost::asio::ip::make_address("10.0.0.1"));
        EXPECT_EQ(count_for("10.0.0.1"), 1u);
    }
    EXPECT_EQ(active->load(), 0u);
    EXPECT_TRUE(table->counts.empty());
}

}  // namespace
}  // namespace brimwick
