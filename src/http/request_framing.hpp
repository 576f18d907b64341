// How a request's body is delimited: the only framings the relay reads, and the
// answers to a body whose framing broke while it was read. A relay behind a proxy
// must agree with the proxy on where every request ends, so anything the two could
// read differently is refused outright.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "common/http_reply.hpp"

namespace brimwick {

// Whether a request head's Transfer-Encoding fields (each field's value as sent, in
// order; none when the head has no such field) name a body the relay can delimit:
// either no field at all, or HTTP/1.1 with exactly one field whose value is the single
// coding `chunked` (any case). Every other coding, a list, a repeated field, or a
// Transfer-Encoding on HTTP/1.0 is not: the body's length cannot be known, so the
// request is answered 400 and the connection closed.
bool transfer_coding_acceptable(std::span<const std::string_view> transfer_encoding_fields,
                                unsigned version);

// The answer to a head refused by transfer_coding_acceptable, and to a body whose
// framing is broken (a bad chunk size, a chunk longer than its size, a chunk line or a
// trailer that does not end within the connection's read allowance). The connection
// closes after it.
HttpReply malformed_request_reply();

// Whether a failed body read means the client sent something broken (so it is told)
// rather than went away or ran out of time (so the connection just ends).
bool body_read_was_malformed(const boost::system::error_code& ec);

}  // namespace brimwick
