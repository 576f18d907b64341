// A complete HTTP answer as plain data, so handlers can be written and tested
// without the HTTP library: status, content type (empty: no Content-Type header),
// extra headers and body.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brimwick {

struct HttpReply {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr const char* kContentTypeJson = "application/json";
inline constexpr const char* kContentTypeText = "text/plain; charset=utf-8";

}  // namespace brimwick
