#include "http/ws_query.hpp"

#include <optional>

namespace brimwick {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A malformed escape stays as it is, as browsers and form parsers do.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() &&
                   hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Pairs are split by `&`, key from value by the first `=`, both form-decoded.
// (Boost.URL 1.81's params view reads past the end of a query that is not the end of
// its buffer, so the few lines here do the job instead.)
Result<WsQuery, std::string> parse_ws_query(std::string_view query) {
    std::optional<std::string> room_id;
    std::optional<std::string> role;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::optional<std::string>* slot = key == "room_id" ? &room_id : key == "role" ? &role : nullptr;
        if (slot == nullptr) continue;
        if (slot->has_value()) return unexpected("duplicate field `" + key + "`");
        *slot = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (!room_id) return unexpected(std::string("missing field `room_id`"));
    if (!role) return unexpected(std::string("missing field `role`"));
    auto parsed_role = parse_role(*role);
    if (!parsed_role) return unexpected("invalid role " + *role + "; expected cli or app");
    return WsQuery{std::move(*room_id), *parsed_role};
}

}  // namespace brimwick
