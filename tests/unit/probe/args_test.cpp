/*
 * Tests parse_probe_args through a helper that puts the program name in front of the words, builds
 * a C-style argv and captures the output and error streams. A good command line yields ProbeArgs;
 * a mistake or --help yields ProbeUsageExit carrying the exit status.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "probe/args.hpp"

namespace brimwick {
namespace {

// words is taken by value so the program name can be inserted without touching the caller's list;
// the argv pointers stay valid because words lives until the parse returns.
std::variant<ProbeArgs, ProbeUsageExit> parse(std::vector<std::string> words, std::string* err_text = nullptr) {
    words.insert(words.begin(), "brimwick-probe");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    std::ostringstream out, err;
    auto parsed = parse_probe_args(static_cast<int>(argv.size()), argv.data(), out, err);
    if (err_text) *err_text = err.str();
    return parsed;
}

TEST(ProbeArgs, ReadsTheUrlAndEachOption) {
    auto parsed = parse({"wss://relay.example/ws", "--timeout", "2.5", "--ca-file", "/etc/ca.pem", "--prometheus",
                         "/var/lib/node/probe.prom"});
    ASSERT_TRUE(std::holds_alternative<ProbeArgs>(parsed));
    const auto& args = std::get<ProbeArgs>(parsed);
    EXPECT_EQ(args.url, "wss://relay.example/ws");
    // The value is in seconds and may be fractional: "2.5" becomes 2500 ms.
    EXPECT_EQ(args.timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(args.ca_file, "/etc/ca.pem");
    EXPECT_EQ(args.prometheus_file, "/var/lib/node/probe.prom");
}

TEST(ProbeArgs, DefaultsLeaveTheOptionalFilesUnset) {
    auto parsed = parse({"ws://127.0.0.1:8787/ws"});
    ASSERT_TRUE(std::holds_alternative<ProbeArgs>(parsed));
    const auto& args = std::get<ProbeArgs>(parsed);
    // Without --timeout the limit is 10 seconds, and both file options stay empty optionals.
    EXPECT_EQ(args.timeout, std::chrono::milliseconds(10'000));
    EXPECT_FALSE(args.ca_file);
    EXPECT_FALSE(args.prometheus_file);
}

TEST(ProbeArgs, MistakesEndWithTheUsageStatusAndHelpEndsWithZero) {
    struct Case {
        std::vector<std::string> words;
        int status;
    };
    // A missing or second URL, a zero, negative or non-numeric timeout, a repeated option, an
    // option with no value and an unknown option all end with kProbeUsageExitStatus. --help ends
    // with 0 even without a URL.
    const std::vector<Case> cases = {
        {{}, kProbeUsageExitStatus},                                         // no URL
        {{"ws://a/ws", "ws://b/ws"}, kProbeUsageExitStatus},                 // two URLs
        {{"ws://a/ws", "--timeout", "0"}, kProbeUsageExitStatus},            // could never pass
        {{"ws://a/ws", "--timeout", "-1"}, kProbeUsageExitStatus},
        {{"ws://a/ws", "--timeout", "soon"}, kProbeUsageExitStatus},
        {{"ws://a/ws", "--timeout", "1", "--timeout", "2"}, kProbeUsageExitStatus},
        {{"ws://a/ws", "--ca-file"}, kProbeUsageExitStatus},
        {{"ws://a/ws", "--unknown"}, kProbeUsageExitStatus},
        {{"--help"}, 0},
    };
    for (const auto& c : cases) {
        std::string err;
        auto parsed = parse(c.words, &err);
        ASSERT_TRUE(std::holds_alternative<ProbeUsageExit>(parsed)) << testing::PrintToString(c.words);
        EXPECT_EQ(std::get<ProbeUsageExit>(parsed).status, c.status) << testing::PrintToString(c.words);
        // Only failing cases must print usage text that names the program on the error stream.
        if (c.status != 0) {
            EXPECT_NE(err.find("brimwick-probe"), std::string::npos) << "usage follows: " << err;
        }
    }
}

}  // namespace
}  // namespace brimwick
