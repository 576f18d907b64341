#include "http/status.hpp"

#include <string>

namespace brimwick {
namespace {

std::string build_status_document() {
    // Written out by hand rather than through a JSON writer so the key order and the
    // absence of white space cannot change with a library version.
    return std::string(R"({"status":"running","version":")") + std::string(kServerVersion) +
           R"(","protocol_version":)" + std::to_string(kProtocolVersion) +
           R"(,"min_gui_version":")" + std::string(kMinGuiVersion) + R"(","min_cli_version":")" +
           std::string(kMinCliVersion) + R"("})";
}

}  // namespace

std::string_view status_document() {
    static const std::string document = build_status_document();
    return document;
}

HttpReply status_handler() { return HttpReply{200, kContentTypeJson, std::string(status_document()), {}}; }

}  // namespace brimwick
