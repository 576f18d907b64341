/*
 * Checks is_valid_room_id against a table: ids of letters, digits and the marks shown pass, while
 * empty, spaced, slashed, non-ASCII, NUL-bearing or plus-bearing ids fail.
 */
#include "rooms/room_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimwick {
namespace {

TEST(RoomId, Rule) {
    // 256 characters are accepted; one more is refused.
    const std::string longest(256, 'a');
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"room-1", true},
        {"A.z_0~9-", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0", 2), false},
        {"a+b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_room_id(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace brimwick
