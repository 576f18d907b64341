// The socket-address syntax --listen and metrics.listen share.
#include "config/listen_address.hpp"

#include <gtest/gtest.h>

namespace brimwick {
namespace {

// Each text must parse and print back exactly as `printed`, which pins the normalisation. Leading
// zeros in the port are dropped, so "08787" prints 8787. IPv6 is lowercased and its zero run
// compressed, so "2001:DB8:0:0:0:0:0:1" prints "2001:db8::1". An IPv4-mapped address keeps its
// dotted tail.
TEST(ListenAddress, AcceptsNumericAddressesAndPrintsTheirUsualForm) {
    struct Case {
        const char* text;
        const char* printed;
    };
    const Case cases[] = {
        {"127.0.0.1:8787", "127.0.0.1:8787"},
        {"0.0.0.0:0", "0.0.0.0:0"},  // an ephemeral port is printed as given
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"127.0.0.1:08787", "127.0.0.1:8787"},
        {"[::1]:9000", "[::1]:9000"},
        {"[::]:8787", "[::]:8787"},
        {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
        {"[::ffff:10.0.0.1]:443", "[::ffff:10.0.0.1]:443"},
    };
    // ASSERT_TRUE ends the test at the first refused text, so `*parsed` on the next line is only
    // read from a result that holds an address; streaming `c.text` names the failing case.
    for (const auto& c : cases) {
        auto parsed = parse_listen_address(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(to_string(*parsed), c.printed) << c.text;
    }
}

TEST(ListenAddress, KeepsTheFamilyOfTheText) {
    EXPECT_TRUE(parse_listen_address("10.1.2.3:1")->ip.is_v4());
    EXPECT_TRUE(parse_listen_address("[::ffff:10.1.2.3]:1")->ip.is_v6());
    EXPECT_EQ(parse_listen_address("[::1]:65535")->port, 65535);
}

// Only a numeric address plus a decimal port from 0 to 65535 is accepted. These are all refused:
// surrounding whitespace, signs and trailing text in the port, short, hex or zero-padded IPv4
// octets, unbracketed or half-bracketed IPv6, IPv4 inside brackets, and zone suffixes.
TEST(ListenAddress, RefusesAnythingButAnAddressAndAPort) {
    const char* cases[] = {
        "",
        "localhost:8787",  // host names are never resolved
        "example.com:80",
        "127.0.0.1",
        "127.0.0.1:",
        ":8787",
        "127.0.0.1:65536",
        "127.0.0.1:-1",
        "127.0.0.1:+80",
        "127.0.0.1:80a",
        "127.0.0.1:123456",
        " 127.0.0.1:80",
        "127.0.0.1:80 ",
        "127.0.0.1:80\n",
        "1.2.3:80",
        "127.1:80",
        "1.2.3.4.5:80",
        "256.0.0.1:80",
        "01.2.3.4:80",
        "0x7f.0.0.1:80",
        "::1:8787",  // IPv6 needs brackets
        "[::1]",
        "[::1]8787",
        "[::1:8787",
        "::1]:8787",
        "[127.0.0.1]:80",
        "[fe80::1%eth0]:80",
        "[fe80::1%1]:80",
        "[::g]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[]:80",
    };
    // `error()` is read only after ASSERT_FALSE has shown there is no value. Quoting the text in
    // the message makes the empty and whitespace cases readable, and every refusal must carry a
    // non-empty reason.
    for (const char* text : cases) {
        auto parsed = parse_listen_address(text);
        ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
        EXPECT_FALSE(parsed.error().empty()) << text;
    }
}

}  // namespace
}  // namespace brimwick
