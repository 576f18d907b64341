// The `metrics` section: where the exposition is served, by the rules of --listen.

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

namespace brimwick {
namespace {

// A missing section, an empty or null section, a null listen and unknown keys inside metrics all
// leave listen empty; the unknown key is ignored rather than refused.
TEST(MetricsConfig, AbsentOrNullLeavesTheListenerOff) {
    for (const char* text : {"limits: {}\n", "metrics:\n", "metrics: {}\n",
                             "metrics:\n  listen:\n", "metrics:\n  listen: ~\n",
                             "metrics:\n  other: 1\n"}) {
        // `parse_config_text` yields either the config or a plain string cause, which is streamed
        // when parsing fails.
        auto config = parse_config_text(text);
        ASSERT_TRUE(config.has_value()) << text << ": " << config.error();
        EXPECT_FALSE(config->metrics.listen.has_value()) << text;
    }
}

// The address may be plain, double-quoted, or single-quoted inside a flow mapping. The IPv6 text
// is quoted because an unquoted leading [ would start a YAML sequence.
TEST(MetricsConfig, ReadsAnAddressInEitherFamily) {
    struct Case {
        const char* text;
        const char* address;
    };
    const Case cases[] = {
        {"metrics:\n  listen: 127.0.0.1:9787\n", "127.0.0.1:9787"},
        {"metrics:\n  listen: \"0.0.0.0:0\"\n", "0.0.0.0:0"},
        {"metrics: { listen: '[::1]:9787' }\n", "[::1]:9787"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_text(c.text);
        ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error();
        ASSERT_TRUE(config->metrics.listen.has_value()) << c.text;
        EXPECT_EQ(to_string(*config->metrics.listen), c.address);
    }
}

// Every scalar that the --listen syntax refuses, a bare integer included, gets the same cause at
// the value's position: column 11, just after "  listen: ". A sequence is a type error instead. A
// scalar metrics section is refused as struct MetricsConfig, and a repeated key is reported where
// its second occurrence starts.
TEST(MetricsConfig, RefusesWhatListenRefusesWithPathAndPosition) {
    struct Case {
        const char* text;
        const char* cause;
    };
    const Case cases[] = {
        {"metrics:\n  listen: localhost:9787\n",
         "metrics.listen: invalid socket address syntax at line 2 column 11"},
        {"metrics:\n  listen: 127.0.0.1\n",
         "metrics.listen: invalid socket address syntax at line 2 column 11"},
        {"metrics:\n  listen: 127.0.0.1:65536\n",
         "metrics.listen: invalid socket address syntax at line 2 column 11"},
        {"metrics:\n  listen: '[fe80::1%eth0]:9787'\n",
         "metrics.listen: invalid socket address syntax at line 2 column 11"},
        {"metrics:\n  listen: 9787\n",
         "metrics.listen: invalid socket address syntax at line 2 column 11"},
        {"metrics:\n  listen: [127.0.0.1, 9787]\n",
         "metrics.listen: invalid type: sequence, expected a socket address at line 2 column 11"},
        {"metrics: 9787\n", "metrics: invalid type: integer, expected struct MetricsConfig at line 1 column 10"},
        {"metrics:\n  listen: 127.0.0.1:1\n  listen: 127.0.0.1:2\n",
         "metrics: duplicate field `listen` at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_text(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error(), c.cause) << c.text;
    }
}

}  // namespace
}  // namespace brimwick
