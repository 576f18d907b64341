/*
 * Checks two helpers used when reading a request body. One decides which Transfer-Encoding field
 * lists are acceptable for a given HTTP version. The other decides which body-read errors mean a
 * malformed request rather than a client that went away. Both are driven from tables of cases.
 */
#include "http/request_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <vector>

namespace brimwick {
namespace {

namespace http = boost::beast::http;

TEST(TransferCoding, OnlyOneFinalChunkedOnHttp11IsRead) {
    struct Case {
        std::vector<std::string_view> fields;
        unsigned version;
        bool acceptable;
    };
    // Acceptable means no Transfer-Encoding at all, or one field holding only the token chunked on
    // HTTP/1.1, matched case-insensitively with surrounding spaces and tabs ignored. Stacked
    // codings, parameters, empty or trailing list entries and a repeated field are all refused.
    const Case cases[] = {
        {{}, 11, true},
        {{}, 10, true},
        {{"chunked"}, 11, true},
        {{"Chunked"}, 11, true},
        {{" chunked\t"}, 11, true},
        {{"chunked"}, 10, false},  // HTTP/1.0 knows no transfer codings
        {{"xchunked"}, 11, false},
        {{"chunkedx"}, 11, false},
        {{"gzip"}, 11, false},
        {{"identity"}, 11, false},
        {{"chunked, gzip"}, 11, false},
        {{"gzip, chunked"}, 11, false},
        {{"chunked, chunked"}, 11, false},
        {{"chunked,"}, 11, false},
        {{"chunked;q=1"}, 11, false},
        {{""}, 11, false},
        {{"chunked", "chunked"}, 11, false},
        {{"gzip", "chunked"}, 11, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_coding_acceptable(c.fields, c.version), c.acceptable)
            << testing::PrintToString(c.fields) << " HTTP/" << c.version;
    }
}

TEST(TransferCoding, BrokenBodiesAreToldAndVanishedClientsAreNot) {
    for (auto ec : {http::error::bad_chunk, http::error::bad_chunk_extension, http::error::buffer_overflow,
                    http::error::bad_field, http::error::bad_line_ending}) {
        EXPECT_TRUE(body_read_was_malformed(ec)) << make_error_code(ec).message();
    }
    // End of stream, a partial message, a timeout, a reset, a cancelled operation and the empty
    // error code all count as a client that left, so none of them is malformed.
    const boost::system::error_code gone[] = {
        http::error::end_of_stream, http::error::partial_message, boost::beast::error::timeout,
        boost::asio::error::connection_reset, boost::asio::error::operation_aborted, {}};
    for (const auto& ec : gone) EXPECT_FALSE(body_read_was_malformed(ec)) << ec.message();
    EXPECT_EQ(malformed_request_reply().status, 400u);
}

}  // namespace
}  // namespace brimwick
