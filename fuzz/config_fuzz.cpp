// parse_config_text on arbitrary bytes: the file is written by an operator, but a
// mangled or hostile file must give a cause text, never a crash, a hang (aliases that
// expand without bound) or an out-of-bounds read inside yaml-cpp. A refusal always
// names its cause, and parsing is a function of the text alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace {

[[noreturn]] void property_failed(const char* what) {
    std::fprintf(stderr, "config_fuzz: %s\n", what);
    std::abort();
}

bool same_limits(const brimwick::LimitsConfig& a, const brimwick::LimitsConfig& b) {
    return a.max_concurrent_connections == b.max_concurrent_connections &&
           a.max_connections_per_ip == b.max_connections_per_ip &&
           a.inbound_messages_per_second == b.inbound_messages_per_second &&
           a.inbound_bytes_per_second == b.inbound_bytes_per_second &&
           a.outbound_channel_capacity == b.outbound_channel_capacity &&
           a.max_binary_frame_bytes == b.max_binary_frame_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = brimwick::parse_config_text(text);
    if (!first) {
        if (first.error().empty()) property_failed("refusal without a cause");
        return 0;
    }
    const auto second = brimwick::parse_config_text(text);
    if (!second) property_failed("the same text parsed once and was refused once");
    if (!same_limits(first->limits, second->limits)) property_failed("limits differ between two parses");
    if (first->xfyun.rtasr.has_value() != second->xfyun.rtasr.has_value()) {
        property_failed("the speech section differs between two parses");
    }
    return 0;
}
