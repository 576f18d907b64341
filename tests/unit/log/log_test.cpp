/*
 * Tests the logging functions: which values of the debug switch enable debug lines, that the
 * switch is read again for every line, the timed and untimed line forms, how a failing step is
 * reported, that timestamps follow the TZ zone, and that lines from concurrent writers stay whole.
 * Each test that checks output points file descriptor 2 at a temporary file through
 * CapturedStderr, then reads the text back and parses it line by line.
 */
#include "log/log.hpp"
#include "log/log_failure.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brimwick {
namespace {

// Sends standard error to a temporary file for the life of the object.
class CapturedStderr {
public:
    CapturedStderr() {
        // Flushing first keeps anything already buffered in stderr going to the real stream rather
        // than into the capture; the saved duplicate is what restore() puts back.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Restores before closing, so descriptor 2 never refers to the file after it is closed.
    ~CapturedStderr() {
        restore();
        std::fclose(file_);
    }
    // Restoring before reading makes text() end the capture: later writes go to the real stream,
    // and a second call rereads the same content from the start.
    std::string text() {
        restore();
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    // Can run more than once: after the first call saved_ is -1, so the destructor's call after
    // text() does nothing.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // -1 means stderr is not redirected, either never or no longer.
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

TEST(DebugSwitch, OnlyTheFourWordsTurnItOn) {
    struct Case {
        const char* value;
        bool on;
    };
    // Only "1", "true", "yes" and "on" enable debug, in any case and with leading or trailing
    // white space removed, including the Unicode spaces shown. Other numbers and words, inner
    // spaces, trailing punctuation and a stray 0xff byte before the 1 all leave it off.
    const Case cases[] = {
        {"1", true},          {"true", true},      {"TRUE", true},           {" \tyes\n", true},
        {"On", true},         {"\u00a0on\u3000", true},  // Unicode white space is trimmed too
        {"", false},          {"2", false},         {"false", false},          {"y", false},
        {"enabled", false},   {"true!", false},     {"o n", false},            {"\xff" "1", false},
    };
    // The value is printed in quotes so that white-space cases are readable when they fail.
    for (const Case& c : cases) EXPECT_EQ(debug_value_enabled(c.value), c.on) << '"' << c.value << '"';
}

// The three debug lines are logged with the variable unset, set to " On ", then set to "0". Only
// the middle one may appear, which shows the value is read on each call and not cached. The
// variable is unset again at the end so later tests get no debug output.
TEST(DebugSwitch, IsReadAfreshForEveryLine) {
    ::unsetenv("BRIMWICK_DEBUG");
    CapturedStderr captured;
    log_line(kLevelDebug, "hidden");
    ::setenv("BRIMWICK_DEBUG", " On ", 1);
    log_line(kLevelDebug, "shown");
    ::setenv("BRIMWICK_DEBUG", "0", 1);
    log_line(kLevelDebug, "hidden again");
    log_info("info is never affected");
    ::unsetenv("BRIMWICK_DEBUG");
    std::string text = captured.text();
    // One search covers both suppressed lines, since "hidden again" contains "hidden".
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("] DEBUG brimwick: shown\n"), std::string::npos);
    EXPECT_NE(text.find("] INFO brimwick: info is never affected\n"), std::string::npos);
}

TEST(LogLines, TimedAndUntimedForms) {
    CapturedStderr captured;
    log_info("relay listening on ws://127.0.0.1:8787/ws");
    log_warn("two\nlines");
    log_warn_untimed("slow consumer eviction room=r");
    std::istringstream lines(captured.text());
    std::string line;
    // A timed line is a bracketed YYYY-MM-DD HH:MM:SS timestamp, then the level and the
    // "brimwick:" tag.
    const std::regex timed(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|WARN) brimwick: .*)");
    std::getline(lines, line);
    EXPECT_TRUE(std::regex_match(line, timed)) << line;
    EXPECT_TRUE(line.ends_with("INFO brimwick: relay listening on ws://127.0.0.1:8787/ws"));
    std::getline(lines, line);
    EXPECT_TRUE(line.ends_with("WARN brimwick: two")) << line;
    // The embedded newline is written as it is, so the second half of the message becomes its own
    // output line.
    std::getline(lines, line);
    EXPECT_EQ(line, "lines");  // the continuation has no prefix
    // The untimed form has no brackets or timestamp, so the whole line can be compared exactly.
    std::getline(lines, line);
    EXPECT_EQ(line, "WARN brimwick: slow consumer eviction room=r");
}

// A step that throws is written down and goes no further; one that completes is silent.
TEST(LogLines, FailedStepsAreLoggedNotLost) {
    CapturedStderr captured;
    // Throwing an int checks that exceptions not derived from std::exception are caught too, and
    // are reported as "unknown exception".
    EXPECT_FALSE(run_logging_failure("relay: room expiry tick", [] { throw std::runtime_error("boom"); }));
    EXPECT_FALSE(run_logging_failure("relay: stats tick", [] { throw 7; }));
    // A step that returns normally gives true and writes nothing.
    EXPECT_TRUE(run_logging_failure("relay: stats tick", [] {}));
    // A null exception pointer writes nothing: the final getline finds only the two failure lines.
    log_failure("http: connection task", nullptr);
    std::istringstream lines(captured.text());
    std::string line;
    std::getline(lines, line);
    EXPECT_TRUE(line.ends_with("WARN brimwick: relay: room expiry tick failed: boom")) << line;
    std::getline(lines, line);
    EXPECT_TRUE(line.ends_with("WARN brimwick: relay: stats tick failed: unknown exception")) << line;
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(LogLines, TimestampIsLocalTime) {
    // TZ is saved here and restored below, with tzset after each change, so the zone switch cannot
    // leak into later tests.
    const char* saved = std::getenv("TZ");
    std::string saved_value = saved ? saved : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string utc = local_timestamp();
    ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
    ::tzset();
    std::string ahead = local_timestamp();
    if (saved) {
        ::setenv("TZ", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    // The size checks run before the skip, so the 19-character "YYYY-MM-DD HH:MM:SS" layout is
    // verified even without zone data.
    ASSERT_EQ(utc.size(), 19u);
    ASSERT_EQ(ahead.size(), 19u);
    if (::access("/usr/share/zoneinfo/Asia/Kolkata", R_OK) != 0) GTEST_SKIP() << "no time zone data";
    // The minutes differ by 30 (modulo an hour): the zone's rules were applied.
    int utc_minutes = std::stoi(utc.substr(14, 2));
    // Index 14 is just past "YYYY-MM-DD HH:", so substr(14, 2) takes the minutes.
    int ahead_minutes = std::stoi(ahead.substr(14, 2));
    // Adding 60 before the modulo keeps the result non-negative: UTC minute 45 and zone minute 15
    // give (15 - 45 + 60) % 60 = 30. A result of 31 is accepted because the second timestamp is
    // taken later and the clock may have crossed into the next minute.
    int difference = (ahead_minutes - utc_minutes + 60) % 60;
    EXPECT_TRUE(difference == 30 || difference == 31) << utc << " vs " << ahead;
}

// Eight threads each write 200 identical lines. The regex requires every output line to be one
// writer's whole message, so text from two writers mixed within a line fails the match and also
// changes the line count.
TEST(LogLines, ConcurrentWritersNeverMixLines) {
    CapturedStderr captured;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // 'a' + t gives each writer its own letter, a to h; the back-reference \2{299} in the
            // regex then requires all 300 letters to be that same letter.
            std::string message = "writer " + std::to_string(t) + " " + std::string(300, 'a' + t);
            for (int i = 0; i < kLines; ++i) log_warn_untimed(message);
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(captured.text());
    std::string line;
    int count = 0;
    const std::regex whole(R"(WARN brimwick: writer (\d) ([a-h])\2{299})");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
        ++count;
    }
    // 8 * 200 = 1600 lines; a lost or merged line fails here.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace brimwick
