// The `network` section: socket options of upgraded connections.
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace brimwick {
namespace {

// tcp_nodelay is false whenever the section, the key or the mapping is absent or empty, and
// unknown keys beside it are ignored. The capitalised True counts as a boolean.
TEST(NetworkConfig, TcpNoDelayIsABooleanOffUnlessSet) {
    struct Case {
        const char* text;
        bool tcp_nodelay;
    };
    const Case cases[] = {
        {"limits: {}\n", false},
        {"network:\n", false},
        {"network: {}\n", false},
        {"network:\n  other: 1\n", false},
        {"network:\n  tcp_nodelay: false\n", false},
        {"network:\n  tcp_nodelay: true\n", true},
        {"network: { tcp_nodelay: True }\n", true},
    };
    for (const auto& c : cases) {
        auto config = parse_config_text(c.text);
        ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
        EXPECT_EQ(config->network.tcp_nodelay, c.tcp_nodelay) << c.text;
    }
}

// Only the core boolean forms pass, so yes is read as a string and 1 as an integer. Each is
// refused at the value's column 16, after "  tcp_nodelay: ". A scalar in place of the section is
// refused as a whole, and a repeated key is reported at its second occurrence.
TEST(NetworkConfig, RefusesWhatIsNotABooleanWithPathAndPosition) {
    struct Case {
        const char* text;
        const char* cause;
    };
    const Case cases[] = {
        {"network:\n  tcp_nodelay: yes\n",
         "network.tcp_nodelay: invalid type: string, expected a boolean at line 2 column 16"},
        {"network:\n  tcp_nodelay: 1\n",
         "network.tcp_nodelay: invalid type: integer, expected a boolean at line 2 column 16"},
        {"network: true\n", "network: invalid type: boolean, expected struct NetworkConfig at line 1 column 10"},
        {"network:\n  tcp_nodelay: true\n  tcp_nodelay: false\n",
         "network: duplicate field `tcp_nodelay` at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_text(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error(), c.cause) << c.text;
    }
}

}  // namespace
}  // namespace brimwick
