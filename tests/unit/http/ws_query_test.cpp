/*
 * Tests form_decode and parse_ws_query. form_decode turns '+' into a space and decodes %XX
 * escapes. parse_ws_query reads room_id and role from a query string and returns either both
 * values or an error text naming the problem.
 */
#include "http/ws_query.hpp"

#include <gtest/gtest.h>

namespace brimwick {
namespace {

TEST(FormDecode, PlusIsASpaceAndOnlyWholeEscapesDecode) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    // Only a '%' followed by two hex digits decodes, in either letter case. A lone or short escape
    // stays literal, so "%%41" keeps the first '%' and decodes the rest. The last case gives
    // explicit sizes because its text holds a zero byte.
    const Case cases[] = {
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"%2b%2B", "++"},
        {"%", "%"},
        {"%4", "%4"},
        {"x%4", "x%4"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {{"%00%ff", 6}, {"\0\xff", 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(form_decode(c.text), c.decoded) << c.text;
}

TEST(ParseWsQuery, ReadsBothFieldsOnceInAnyOrder) {
    struct Case {
        std::string_view query;
        std::string_view room_id;
        Role role;
    };
    // Field names are decoded before matching, and empty pairs and unknown names are skipped. A
    // key without '=' gets an empty value, and only the first '=' splits the key from the value.
    const Case cases[] = {
        {"room_id=r1&role=cli", "r1", Role::Cli},
        {"role=app&room_id=r1", "r1", Role::App},
        {"&&room_id=a+b%21&x=1&role=app&", "a b!", Role::App},
        {"room%5Fid=r&%72ole=%63li", "r", Role::Cli},
        {"room_id&role=cli", "", Role::Cli},
        {"room_id=a=b&role=cli", "a=b", Role::Cli},
        {"room_idx=no&room_id=yes&roles=no&role=cli", "yes", Role::Cli},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ws_query(c.query);
        ASSERT_TRUE(parsed) << c.query << ": " << parsed.error();
        EXPECT_EQ(parsed->room_id, c.room_id) << c.query;
        EXPECT_EQ(parsed->role, c.role) << c.query;
    }
}

TEST(ParseWsQuery, RefusalsNameTheProblem) {
    struct Case {
        std::string_view query;
        std::string_view reason;
    };
    // role must be exactly "cli" or "app" after decoding. A repeated field is an error even when
    // one copy was percent-encoded.
    const Case cases[] = {
        {"", "missing field `room_id`"},
        {"role=cli", "missing field `room_id`"},
        {"room_id=a", "missing field `role`"},
        {"room_id=a&room_id=b&role=cli", "duplicate field `room_id`"},
        {"room_id=a&role=cli&ro%6ce=app", "duplicate field `role`"},
        {"room_id=a&role=CLI", "invalid role CLI; expected cli or app"},
        {"room_id=a&role=", "invalid role ; expected cli or app"},
        {"room_id=a&role=cli+", "invalid role cli ; expected cli or app"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_ws_query(c.query);
        ASSERT_FALSE(parsed) << c.query;
        EXPECT_EQ(parsed.error(), c.reason) << c.query;
    }
}

}  // namespace
}  // namespace brimwick
