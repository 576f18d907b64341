// A probe's result in the Prometheus text format, for node_exporter's textfile
// collector, and writing it so that a scrape never sees half a file.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "probe/probe.hpp"

namespace brimwick {

// The metrics, labelled with the probed URL so that several probers' files can sit
// in one collector directory.
std::string probe_textfile(const ProbeResult& result, std::string_view target);

// Writes `content` to a temporary file beside `path` and renames it over `path`.
// The error says what failed.
Result<Ok, std::string> write_file_atomically(const std::string& path, std::string_view content);

}  // namespace brimwick
