/*
 * Tests for parse_args, which turns the command line into either Args or an ExitNow carrying a
 * status. The parse helper puts a program name in front of the words, passes pointers into them as
 * argv, and collects whatever is written to standard output and standard error. The tests cover
 * the accepted forms with their defaults, the mistakes that end with status 2 and print the usage
 * to standard error, and help, which goes to standard output with status 0.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brimwick {
namespace {

struct ParseRun {
    std::variant<Args, ExitNow> result;
    std::string out;
    std::string err;
};

// The words are taken by value so that the pointers in argv stay valid for the whole parse_args
// call.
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
    // Each case must fail: a repeated option in either form, an option with no value, an unknown
    // or upper-case name, a short form other than -h, or a bare word.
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
        // Help is honoured even after a listen value that would not pass the address check.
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
