/*
 * Checks error_report, which takes a context message and its cause and lays them out as an
 * "Error:" line, a blank line, a "Caused by:" line and the cause indented by four spaces.
 */
#include "app/startup.hpp"

#include <gtest/gtest.h>

namespace brimwick {
namespace {

TEST(ErrorReport, PutsTheCauseUnderItsContext) {
    EXPECT_EQ(error_report({"failed to bind relay listener on 127.0.0.1:8787",
                            "Address already in use (os error 98)"}),
              "Error: failed to bind relay listener on 127.0.0.1:8787\n"
              "\n"
              "Caused by:\n"
              "    Address already in use (os error 98)");
}

// Every line of the cause gets the four-space indent, not only the first.
TEST(ErrorReport, IndentsEveryLineOfAMultiLineCause) {
    EXPECT_EQ(error_report({"failed to parse config.yaml", "line 1\nline 2"}),
              "Error: failed to parse config.yaml\n\nCaused by:\n    line 1\n    line 2");
}

}  // namespace
}  // namespace brimwick
