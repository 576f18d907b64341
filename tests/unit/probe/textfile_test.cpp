/*
 * Tests the probe's output. probe_textfile renders a ProbeResult as Prometheus text gauges
 * labelled with the target; each failure has its own exit status, label and text; result_line
 * gives a one-line summary; and write_file_atomically replaces a file by way of a temporary file
 * and a rename. The atomic-write tests each run in a fresh mkdtemp directory, which TearDown
 * removes, and count its entries to catch leftover files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "probe/probe.hpp"
#include "probe/textfile.hpp"

namespace brimwick {
namespace {

using namespace std::chrono_literals;

// failure is left unset; 250 ms and 2 ms must render as 0.25 and 0.002 seconds.
ProbeResult success() {
    ProbeResult result;
    result.duration = 250ms;
    result.round_trip = 2ms;
    return result;
}

// A failing result has a reason, a detail line and a 1.5 s duration, and no round trip.
ProbeResult failure(ProbeFailure why) {
    ProbeResult result;
    result.failure = why;
    result.detail = "cli upgrade answered HTTP 503";
    result.duration = 1500ms;
    return result;
}

TEST(ProbeTextfile, SuccessHasEveryMetricWithItsHelpAndType) {
    // Exact comparison: the order of families and of failure reasons, the HELP wording and the
    // number formatting are all fixed, so any change to the output must update this text.
    EXPECT_EQ(probe_textfile(success(), "ws://127.0.0.1:8787/ws"),
              "# HELP brimwick_probe_success Whether the last probe paired two peers through the relay and got every "
              "byte back.\n"
              "# TYPE brimwick_probe_success gauge\n"
              "brimwick_probe_success{target=\"ws://127.0.0.1:8787/ws\"} 1\n"
              "# HELP brimwick_probe_duration_seconds How long the last probe took, from the first connection to "
              "the last close.\n"
              "# TYPE brimwick_probe_duration_seconds gauge\n"
              "brimwick_probe_duration_seconds{target=\"ws://127.0.0.1:8787/ws\"} 0.25\n"
              "# HELP brimwick_probe_round_trip_seconds Mean time from sending a data frame to receiving its ack, "
              "in the last probe; absent when it failed.\n"
              "# TYPE brimwick_probe_round_trip_seconds gauge\n"
              "brimwick_probe_round_trip_seconds{target=\"ws://127.0.0.1:8787/ws\"} 0.002\n"
              "# HELP brimwick_probe_failure Why the last probe failed: 1 for the reason, 0 for the others.\n"
              "# TYPE brimwick_probe_failure gauge\n"
              "brimwick_probe_failure{target=\"ws://127.0.0.1:8787/ws\",reason=\"connection_failed\"} 0\n"
              "brimwick_probe_failure{target=\"ws://127.0.0.1:8787/ws\",reason=\"refused\"} 0\n"
              "brimwick_probe_failure{target=\"ws://127.0.0.1:8787/ws\",reason=\"timeout\"} 0\n"
              "brimwick_probe_failure{target=\"ws://127.0.0.1:8787/ws\",reason=\"wrong_frame\"} 0\n"
              "brimwick_probe_failure{target=\"ws://127.0.0.1:8787/ws\",reason=\"tls_error\"} 0\n");
}

TEST(ProbeTextfile, AFailureMarksItsOneReasonAndDropsTheRoundTrip) {
    // For every reason, success must be 0, the duration 1.5 must still appear, and the round-trip
    // family must be missing entirely, HELP line included. Exactly one failure line has value 1,
    // and its reason label must match.
    for (ProbeFailure why : kProbeFailures) {
        const std::string text = probe_textfile(failure(why), "ws://r/ws");
        EXPECT_NE(text.find("brimwick_probe_success{target=\"ws://r/ws\"} 0\n"), std::string::npos) << text;
        EXPECT_NE(text.find("brimwick_probe_duration_seconds{target=\"ws://r/ws\"} 1.5\n"), std::string::npos);
        EXPECT_EQ(text.find("round_trip"), std::string::npos) << text;
        int marked = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Only lines with value 1 count; the other reasons end in " 0".
            if (line.starts_with("brimwick_probe_failure{") && line.ends_with(" 1")) {
                ++marked;
                EXPECT_NE(line.find("reason=\"" + std::string(failure_label(why)) + "\""), std::string::npos) << line;
            }
        }
        EXPECT_EQ(marked, 1) << text;
    }
}

TEST(ProbeTextfile, EscapesTheTargetLabel) {
    const std::string text = probe_textfile(success(), "ws://h/a\"b\\c\nd");
    EXPECT_NE(text.find("{target=\"ws://h/a\\\"b\\\\c\\nd\"}"), std::string::npos) << text;
}

TEST(ProbeFailures, EachHasItsOwnExitStatusLabelAndText) {
    std::set<int> statuses;
    std::set<std::string_view> labels, texts;
    for (ProbeFailure why : kProbeFailures) {
        // Status 0 is not allowed, and neither is 2, which the usage error uses. Comparing each
        // set's size with the number of failures then proves that no two failures share a status,
        // a label or a text.
        const int status = failure_exit_status(why);
        EXPECT_NE(status, 0);
        EXPECT_NE(status, 2) << "2 is a usage error";
        statuses.insert(status);
        labels.insert(failure_label(why));
        texts.insert(failure_text(why));
    }
    EXPECT_EQ(statuses.size(), kProbeFailures.size());
    EXPECT_EQ(labels.size(), kProbeFailures.size());
    EXPECT_EQ(texts.size(), kProbeFailures.size());
}

TEST(ProbeFailures, TheResultLineStartsWithTheReason) {
    EXPECT_EQ(result_line(failure(ProbeFailure::Refused)), "refused: cli upgrade answered HTTP 503");
    // The success line gives round trip and duration in milliseconds with three decimals: 2 ms
    // prints as rtt_ms=2.000.
    EXPECT_EQ(result_line(success()), "ok rtt_ms=2.000 duration_ms=250.000");
}

class AtomicWrite : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is a writable string
        // passed through data().
        std::string pattern = (std::filesystem::temp_directory_path() / "brimwick-probe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        // Reads the whole file; the empty braces are the end-of-stream iterator.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::size_t files() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }

    std::filesystem::path dir_;
};

// After two writes the second content wins and the directory holds only the target, so no
// temporary file survives a successful write.
TEST_F(AtomicWrite, ReplacesTheFileAndLeavesNothingElse) {
    const std::string path = (dir_ / "probe.prom").string();
    ASSERT_TRUE(write_file_atomically(path, "first\n"));
    ASSERT_TRUE(write_file_atomically(path, "second\n"));
    EXPECT_EQ(read(path), "second\n");
    EXPECT_EQ(files(), 1u);
}

TEST_F(AtomicWrite, AMissingDirectoryIsAnErrorWithoutLeftovers) {
    auto written = write_file_atomically((dir_ / "absent" / "probe.prom").string(), "x\n");
    ASSERT_FALSE(written);
    // The error text must name the missing directory, and nothing may be left in the existing one.
    EXPECT_NE(written.error().find("absent"), std::string::npos) << written.error();
    EXPECT_EQ(files(), 0u);
}

TEST_F(AtomicWrite, AFailedRenameKeepsTheOldFileAndRemovesTheTemporaryOne) {
    // A directory in the way: the temporary file can be written, the rename cannot.
    std::filesystem::create_directory(dir_ / "probe.prom");
    auto written = write_file_atomically((dir_ / "probe.prom").string(), "x\n");
    ASSERT_FALSE(written);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "probe.prom"));
    // The one entry is the blocking directory itself, so the temporary file was removed after the
    // rename failed.
    EXPECT_EQ(files(), 1u);
}

}  // namespace
}  // namespace brimwick
