#include "app/args.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brimwick {
namespace {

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
    for (const char* text : cases) {
        auto parsed = parse_listen_address(text);
        ASSERT_FALSE(parsed.has_value()) << '"' << text << '"';
        EXPECT_FALSE(parsed.error().empty()) << text;
    }
}

struct ParseRun {
    std::variant<Args, ExitNow> result;
    std::string out;
    std::string err;
};

ParseRun parse(std::vector<std::string> words) {
    words.insert(words.begin(), "brimwick-relay");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::ostringstream out;
    std::ostringstream err;
    auto result = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
    return ParseRun{std::move(result), out.str(), err.str()};
}

TEST(CommandLine, ReadsBothOptionsInEitherForm) {
    struct Case {
        std::vector<std::string> words;
        std::string listen;
        std::optional<std::string> config;
    };
    const Case cases[] = {
        {{}, "127.0.0.1:8787", std::nullopt},
        {{"--listen", "[::1]:9000"}, "[::1]:9000", std::nullopt},
        {{"--listen=0.0.0.0:1"}, "0.0.0.0:1", std::nullopt},
        {{"--config", "relay.yaml"}, "127.0.0.1:8787", "relay.yaml"},
        {{"--config=a b.yaml", "--listen", "x"}, "x", "a b.yaml"},
        // The value is taken as given, even when it looks like an option; the listen
        // address check refuses it later.
        {{"--listen", "--config"}, "--config", std::nullopt},
    };
    for (const auto& c : cases) {
        auto run = parse(c.words);
        auto* args = std::get_if<Args>(&run.result);
        ASSERT_NE(args, nullptr) << run.err;
        EXPECT_EQ(args->listen, c.listen);
        EXPECT_EQ(args->config, c.config);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, ErrorsGoToStandardErrorWithTheUsageAndStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
        {"--config", "a", "--config=b"},
        {"--listen"},
        {"--config"},
        {"--verbose"},
        {"-l", "127.0.0.1:1"},
        {"--version"},
        {"config.yaml"},
        {"--LISTEN", "127.0.0.1:1"},
    };
    for (const auto& words : cases) {
        auto run = parse(words);
        auto* exit = std::get_if<ExitNow>(&run.result);
        ASSERT_NE(exit, nullptr) << words[0];
        EXPECT_EQ(exit->status, 2) << words[0];
        EXPECT_EQ(run.out, "") << words[0];
        EXPECT_NE(run.err.find("--listen"), std::string::npos) << "usage missing: " << run.err;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
    for (const char* flag : {"-h", "--help"}) {
        auto run = parse({"--listen", "nonsense", flag});
        auto* exit = std::get_if<ExitNow>(&run.result);
        ASSERT_NE(exit, nullptr) << flag;
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(run.err, "");
        for (const char* expected : {"Brimwick websocket relay", "--listen", "LISTEN",
                                     "127.0.0.1:8787", "--config", "CONFIG"}) {
            EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " in\n" << run.out;
        }
    }
}

}  // namespace
}  // namespace brimwick
