// Shared by the operations tests: skipping without haproxy, relay configurations, and
// joining peers through a proxy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/relay_client.hpp"
#include "e2e/client_support.hpp"
#include "ops/haproxy_process.hpp"
#include "protocol/frame.hpp"

namespace brimwick::ops {

using e2e::base64url;
using e2e::describe;
using e2e::frame_as;

Data data_frame(std::string_view room, Direction direction, uint64_t seq, uint8_t fill);

}  // namespace brimwick::ops

// Skips the current test, with the reason, when haproxy is not installed
// (scripts/test installs it).
#define BRIMWICK_REQUIRE_HAPROXY(variable)                                                     \
    auto variable##_found = ::brimwick::ops::find_haproxy();                                    \
    if (!variable##_found) GTEST_SKIP() << "haproxy is not installed (apt-get install haproxy)"; \
    const std::string variable = *variable##_found
