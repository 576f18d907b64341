/*
 * Renders a probe result as Prometheus text-format gauges and writes text to a file by way of a
 * temporary file and a rename. probe_textfile labels every sample with the escaped target. It
 * writes each metric's HELP and TYPE lines just before that metric's samples. The round-trip gauge
 * appears only when the probe succeeded, and the failure gauge has one sample per reason.
 * write_file_atomically stands apart from the rendering: it writes the content beside the target
 * path and renames it into place, removing the temporary whenever a step fails.
 */
#include "probe/textfile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace brimwick {

namespace {

// A metric's name and HELP text, both pointing at string literals, so the constants below need no
// storage of their own.
struct Metric {
    std::string_view name;
    std::string_view help;
};

constexpr Metric kSuccess{"brimwick_probe_success",
                          "Whether the last probe paired two peers through the relay and got every byte back."};
constexpr Metric kDuration{"brimwick_probe_duration_seconds",
                           "How long the last probe took, from the first connection to the last close."};
constexpr Metric kRoundTrip{"brimwick_probe_round_trip_seconds",
                            "Mean time from sending a data frame to receiving its ack, in the last probe; "
                            "absent when it failed."};
constexpr Metric kFailure{"brimwick_probe_failure",
                          "Why the last probe failed: 1 for the reason, 0 for the others."};

// Label values escape a backslash, a double quote and a line feed.
std::string escape_label(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string number(double value) {
    char text[40];
    // %.9g keeps up to nine significant digits and drops trailing zeros, so 1.0 prints as "1" and
    // 0.25 as "0.25"; forty bytes hold any such output.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The text format wants a family's HELP and TYPE lines ahead of its samples, so this is called
// once per metric, right before them.
void header(std::string& out, const Metric& metric) {
    out += "# HELP ";
    out += metric.name;
    out += ' ';
    out += metric.help;
    out += "\n# TYPE ";
    out += metric.name;
    out += " gauge\n";
}

}  // namespace

std::string probe_textfile(const ProbeResult& result, std::string_view target) {
    const std::string labels = "target=\"" + escape_label(target) + "\"";
    auto sample = [&](std::string& out, const Metric& metric, std::string_view extra, double value) {
        out += metric.name;
        out += '{';
        out += labels;
        out += extra;
        out += "} ";
        out += number(value);
        out += '\n';
    };
    std::string out;
    header(out, kSuccess);
    sample(out, kSuccess, "", result.ok() ? 1 : 0);
    header(out, kDuration);
    sample(out, kDuration, "", result.duration.count());
    // On failure the round-trip family is left out entirely, its header included, as its help text
    // says.
    if (result.ok()) {
        header(out, kRoundTrip);
        sample(out, kRoundTrip, "", result.round_trip.count());
    }
    header(out, kFailure);
    // Each reason in kProbeFailures gets a sample, and only the one equal to result.failure is 1.
    for (ProbeFailure failure : kProbeFailures) {
        sample(out, kFailure, ",reason=\"" + std::string(failure_label(failure)) + "\"",
               result.failure == failure ? 1 : 0);
    }
    return out;
}

Result<Ok, std::string> write_file_atomically(const std::string& path, std::string_view content) {
    // Beside the target, so the rename stays within one file system; node_exporter
    // reads only *.prom, so it never picks up the temporary file.
    const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    {
        // Truncating overwrites a leftover temporary from an earlier process that had the same
        // pid.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.close();
        // Checked after close, so a failure while flushing buffered bytes is caught too; the
        // partial temporary is then removed.
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return unexpected("cannot write " + temporary);
        }
    }
    std::error_code ec;
    // The rename replaces `path` in one step, so a reader sees either the old file or the new one
    // whole.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return unexpected("cannot rename " + temporary + " to " + path + ": " + ec.message());
    }
    return Ok{};
}

}  // namespace brimwick
