#include "session/outbox.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brimwick {
namespace {

// A connected pair of stream sockets with small buffers, so a few hundred kilobytes
// are enough to fill them.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        int size = 16 * 1024;
        ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    void TearDown() override {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int writer() const { return fds_[0]; }
    // Everything the reader end has now, without waiting.
    std::vector<uint8_t> read_available() {
        std::vector<uint8_t> all;
        uint8_t chunk[4096];
        for (;;) {
            ssize_t n = ::recv(fds_[1], chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) return all;
            all.insert(all.end(), chunk, chunk + n);
        }
    }
    void close_reader() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

    int fds_[2] = {-1, -1};
};

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

void stage(Outbox& outbox, const std::vector<uint8_t>& bytes) {
    auto& out = outbox.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

TEST_F(SocketPair, WhatTheSocketTakesAtOnceLeavesNothingBehind) {
    Outbox outbox;
    const auto first = pattern(100, 1), second = pattern(200, 2);
    stage(outbox, first);
    stage(outbox, second);
    EXPECT_EQ(outbox.send(writer(), Instant{}), SendOutcome::Done);
    EXPECT_EQ(outbox.backlog_bytes(), 0u);
    EXPECT_TRUE(outbox.bytes().empty());  // the next turn starts from an empty stage

    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read_available(), expected);
}

// The socket takes part of a turn; the rest, and everything produced while it waits,
// goes out later in order, and the backlog's storage is given back once it is written.
TEST_F(SocketPair, ABlockedSocketKeepsOrderAndReleasesTheBacklogWhenDrained) {
    Outbox outbox;
    const auto big = pattern(512 * 1024, 3);
    stage(outbox, big);
    const Instant blocked_at = Instant{} + std::chrono::seconds(5);
    ASSERT_EQ(outbox.send(writer(), blocked_at), SendOutcome::Blocked);
    ASSERT_GT(outbox.backlog_bytes(), 0u);
    EXPECT_EQ(outbox.last_progress(), blocked_at);

    const auto later = pattern(300, 4);
    stage(outbox, later);  // appended behind the backlog, not staged ahead of it

    std::vector<uint8_t> received;
    SendOutcome outcome = SendOutcome::Blocked;
    for (int round = 0; round < 10000 && outcome == SendOutcome::Blocked; ++round) {
        auto chunk = read_available();
        received.insert(received.end(), chunk.begin(), chunk.end());
        outcome = outbox.send(writer(), blocked_at + std::chrono::seconds(round + 1));
    }
    ASSERT_EQ(outcome, SendOutcome::Done);
    EXPECT_EQ(outbox.backlog_bytes(), 0u);
    EXPECT_TRUE(outbox.bytes().empty());  // new bytes are staged again, not appended to a backlog
    auto rest = read_available();
    received.insert(received.end(), rest.begin(), rest.end());

    auto expected = big;
    expected.insert(expected.end(), later.begin(), later.end());
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(SocketPair, APeerThatHasGoneFailsTheSendAndLeavesNothingStaged) {
    Outbox outbox;
    close_reader();
    stage(outbox, pattern(1000, 5));
    EXPECT_EQ(outbox.send(writer(), Instant{}), SendOutcome::Failed);
    EXPECT_TRUE(outbox.bytes().empty());
}

TEST_F(SocketPair, DiscardForgetsTheBacklog) {
    Outbox outbox;
    stage(outbox, pattern(512 * 1024, 6));
    ASSERT_EQ(outbox.send(writer(), Instant{}), SendOutcome::Blocked);
    outbox.discard();
    EXPECT_EQ(outbox.backlog_bytes(), 0u);
    EXPECT_TRUE(outbox.bytes().empty());
}

}  // namespace
}  // namespace brimwick
