#include "probe/relay_url.hpp"

#include <boost/url/parse.hpp>

namespace brimwick {

namespace {

constexpr uint16_t kWsPort = 80;
constexpr uint16_t kWssPort = 443;
constexpr std::string_view kDefaultPath = "/ws";

}  // namespace

Result<RelayUrl, std::string> parse_relay_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return unexpected("not a URL: " + std::string(text));
    const auto& url = *parsed;
    RelayUrl out;
    if (url.scheme() == "wss") {
        out.tls = true;
    } else if (url.scheme() != "ws") {
        return unexpected("the scheme must be ws or wss: " + std::string(text));
    }
    if (!url.has_authority() || url.host_address().empty()) return unexpected("no host in " + std::string(text));
    if (url.has_userinfo()) return unexpected("a user name has no place in a relay URL: " + std::string(text));
    // The prober adds the room and the role as the query; a query of its own would be
    // sent along unnoticed or clash with them.
    if (url.has_query() || url.has_fragment()) {
        return unexpected("a relay URL has no query or fragment: " + std::string(text));
    }
    out.host = url.host_address();
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == 0) return unexpected("bad port in " + std::string(text));
        out.port = url.port_number();
    } else {
        out.port = out.tls ? kWssPort : kWsPort;
    }
    out.path = url.encoded_path().empty() ? std::string(kDefaultPath) : std::string(url.encoded_path());
    return out;
}

}  // namespace brimwick
