#include "http/request_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace brimwick {

namespace http = boost::beast::http;

bool transfer_coding_acceptable(std::span<const std::string_view> transfer_encoding_fields,
                                unsigned version) {
    if (transfer_encoding_fields.empty()) return true;
    if (version != 11 || transfer_encoding_fields.size() != 1) return false;
    std::string_view value = transfer_encoding_fields.front();
    // Optional white space around a field value is not part of it.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return boost::beast::iequals(value, "chunked");
}

HttpReply malformed_request_reply() { return HttpReply{400, "", "", {}}; }

bool body_read_was_malformed(const boost::system::error_code& ec) {
    // The client closed in the middle of the body: nobody is left to tell.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return false;
    // Every other complaint of the HTTP parser is about the bytes it was given; socket
    // errors and the read deadline belong to other categories.
    return ec.category() == make_error_code(http::error::bad_chunk).category();
}

}  // namespace brimwick
