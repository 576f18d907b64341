#include "speech/rtasr_body.hpp"

// basic_parser is a template over its handler; its definitions live in the _impl
// header and are instantiated once, here.
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>

#include "speech/json_flatten.hpp"

namespace brimwick {
namespace {

namespace json = boost::json;

constexpr std::string_view kFieldRoomId = "room_id";
constexpr std::string_view kFieldRelayAdmission = "relay_admission";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// HTTP token characters.
bool is_tchar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Reads a token at `pos`; returns its length (0 if none).
size_t scan_token(std::string_view s, size_t pos) {
    size_t end = pos;
    while (end < s.size() && is_tchar(s[end])) ++end;
    return end - pos;
}

// Reads a quoted-string at `pos` (which holds '"'); returns the position after the
// closing quote, or npos if it is not well formed.
size_t scan_quoted(std::string_view s, size_t pos) {
    for (size_t i = pos + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i >= s.size()) return std::string_view::npos;
            const auto e = static_cast<unsigned char>(s[i]);
            if (e != '\t' && (e < 0x20 || e == 0x7F)) return std::string_view::npos;
            continue;
        }
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::string_view::npos;
    }
    return std::string_view::npos;
}

// Parameters after the media type: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
bool parameters_well_formed(std::string_view s) {
    size_t i = 0;
    while (true) {
        while (i < s.size() && is_ows(s[i])) ++i;
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        ++i;
        while (i < s.size() && is_ows(s[i])) ++i;
        if (i == s.size() || s[i] == ';') continue;  // an empty parameter is allowed
        const size_t name = scan_token(s, i);
        if (name == 0) return false;
        i += name;
        if (i == s.size() || s[i] != '=') return false;
        ++i;
        if (i < s.size() && s[i] == '"') {
            i = scan_quoted(s, i);
            if (i == std::string_view::npos) return false;
        } else {
            const size_t value = scan_token(s, i);
            if (value == 0) return false;
            i += value;
        }
    }
}

RtasrBodyRefusal refusal(unsigned status, std::string_view text, std::string_view reason) {
    std::string out(text);
    out += ": ";
    out += reason;
    return RtasrBodyRefusal{status, std::move(out)};
}

RtasrBodyRefusal wrong_shape(std::string_view reason) {
    return refusal(422, kRtasrWrongShapeText, reason);
}

// SAX handler that reads the two fields straight from the parser's events, because
// a parsed DOM cannot tell that a key was repeated (the last one silently wins).
// It records the first problem with the document's shape and lets the parse run on,
// so malformed JSON is reported as such even when its shape is also wrong.
class RequestHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        if (depth_ == 0) {
            root_ = Root::Object;
        } else {
            non_string_value();
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        if (--depth_ == 0) finish_object();
        return true;
    }
    bool on_array_begin(json::error_code&) {
        if (depth_ == 0) {
            root_ = Root::Array;
        } else {
            non_string_value();
        }
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        if (--depth_ == 0) finish_array(n);
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        select_field(key_);
        key_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ > 1) return true;
        if (!string_open_) {
            string_open_ = true;
            target_ = begin_string_value();
        }
        if (target_ != nullptr) target_->append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        if (depth_ > 1) return true;
        on_string_part(s, n, ec);
        string_open_ = false;
        target_ = nullptr;
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    // The first shape problem, if any.
    const std::optional<RtasrBodyRefusal>& problem() const { return problem_; }
    RtasrUrlRequest take_request() { return std::move(request_); }

private:
    enum class Root : uint8_t { None, Object, Array };
    static constexpr int kNoField = -1;

    void fail(std::string reason) {
        if (!problem_) problem_ = wrong_shape(reason);
    }

    std::string* field_storage(int field) {
        return field == 0 ? &request_.room_id : &request_.relay_admission;
    }
    static std::string_view field_name(int field) {
        return field == 0 ? kFieldRoomId : kFieldRelayAdmission;
    }

    void select_field(std::string_view key) {
        current_field_ = kNoField;
        int field = key == kFieldRoomId ? 0 : key == kFieldRelayAdmission ? 1 : kNoField;
        if (field == kNoField) return;  // unknown keys are ignored, repeated or not
        if (seen_[field]) {
            fail("duplicate field `" + std::string(field_name(field)) + "`");
            return;
        }
        seen_[field] = true;
        current_field_ = field;
    }

    // A string starts directly inside the root (or is the root): where its text goes.
    std::string* begin_string_value() {
        if (depth_ == 0) {
            fail("expected an object or an array of two strings, found a string");
            return nullptr;
        }
        if (root_ == Root::Object) {
            const int field = current_field_;
            current_field_ = kNoField;
            return field == kNoField ? nullptr : field_storage(field);
        }
        const size_t index = array_index_++;
        return index < 2 ? field_storage(static_cast<int>(index)) : nullptr;
    }

    // A number, boolean, null, object or array starts directly inside the root.
    void non_string_value() {
        if (depth_ != 1) return;
        if (root_ == Root::Object) {
            if (current_field_ != kNoField) {
                fail("invalid type for `" + std::string(field_name(current_field_)) +
                     "`, expected a string");
            }
            current_field_ = kNoField;
            return;
        }
        const size_t index = array_index_++;
        if (index < 2) {
            fail("invalid type for array element " + std::to_string(index) +
                 ", expected a string");
        }
    }

    bool scalar() {
        if (depth_ == 0) {
            fail("expected an object or an array of two strings");
        } else {
            non_string_value();
        }
        return true;
    }

    void finish_object() {
        for (int field : {0, 1}) {
            if (!seen_[field]) fail("missing field `" + std::string(field_name(field)) + "`");
        }
    }
    void finish_array(std::size_t n) {
        if (n != 2) {
            fail("expected an array of two strings, found " + std::to_string(n) +
                 (n == 1 ? " element" : " elements"));
        }
    }

    RtasrUrlRequest request_;
    std::optional<RtasrBodyRefusal> problem_;
    std::string key_;
    std::string* target_ = nullptr;
    size_t depth_ = 0;
    size_t array_index_ = 0;
    int current_field_ = kNoField;
    std::array<bool, 2> seen_{};
    Root root_ = Root::None;
    bool string_open_ = false;
};

Result<RtasrUrlRequest, RtasrBodyRefusal> parse_json(std::string_view body) {
    // A container that would take the parser past its depth becomes a flat array of
    // its scalars; the handler keeps no state for levels below the first anyway.
    auto flattened = flatten_deep_json(body, kRtasrMaxJsonDepth - 1);
    if (!flattened) return unexpected(refusal(400, kRtasrMalformedJsonText, flattened.error()));
    const bool flat = flattened->has_value();
    const std::string_view text = flat ? std::string_view(**flattened) : body;
    // Positions in the parser's errors are positions in the text it read.
    const auto at = [&](size_t used) { return flat ? std::string() : " at byte " + std::to_string(used); };

    json::parse_options options;
    options.max_depth = kRtasrMaxJsonDepth;
    // Strict JSON: no comments, no trailing commas, UTF-8 checked (the defaults, stated).
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;

    json::basic_parser<RequestHandler> parser(options);
    json::error_code ec;
    const size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return unexpected(refusal(400, kRtasrMalformedJsonText, ec.message() + at(used)));
    // write_some stops after the first complete value and the whitespace after it.
    if (used != text.size()) return unexpected(refusal(400, kRtasrMalformedJsonText, "trailing characters" + at(used)));
    RequestHandler& handler = parser.handler();
    if (handler.problem()) return unexpected(*handler.problem());
    return handler.take_request();
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    size_t begin = 0;
    while (begin < value.size() && is_ows(value[begin])) ++begin;
    value.remove_prefix(begin);

    const size_t type_len = scan_token(value, 0);
    if (type_len == 0 || type_len >= value.size() || value[type_len] != '/') return false;
    const std::string_view type = value.substr(0, type_len);
    const size_t subtype_len = scan_token(value, type_len + 1);
    if (subtype_len == 0) return false;
    const std::string_view subtype = value.substr(type_len + 1, subtype_len);
    if (!parameters_well_formed(value.substr(type_len + 1 + subtype_len))) return false;

    if (!iequals(type, "application")) return false;
    if (iequals(subtype, "json")) return true;
    // A structured-syntax suffix: "vnd.example+json" is JSON too; a bare "+json" is not.
    constexpr std::string_view kSuffix = "+json";
    return subtype.size() > kSuffix.size() &&
           iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix);
}

std::optional<RtasrBodyRefusal> check_rtasr_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return refusal(415, kRtasrUnsupportedMediaTypeText, "no Content-Type header");
    if (!is_json_content_type(*content_type)) {
        return refusal(415, kRtasrUnsupportedMediaTypeText, "the Content-Type is not JSON");
    }
    return std::nullopt;
}

Result<RtasrUrlRequest, RtasrBodyRefusal> parse_rtasr_body(
    std::optional<std::string_view> content_type, std::string_view body) {
    if (auto refused = check_rtasr_content_type(content_type)) return unexpected(std::move(*refused));
    // The HTTP layer enforces this while reading; checked again so that no caller can
    // hand the parser more than the route promises to handle.
    if (body.size() > kRtasrMaxBodyBytes) {
        return unexpected(refusal(413, kRtasrBodyTooLargeText, "length limit exceeded"));
    }
    return parse_json(body);
}

HttpReply rtasr_body_refusal_reply(const RtasrBodyRefusal& r) {
    return HttpReply{r.status, kContentTypeText, r.text, {}};
}

HttpReply rtasr_body_too_large_reply() {
    return rtasr_body_refusal_reply(
        refusal(413, kRtasrBodyTooLargeText, "length limit exceeded"));
}

}  // namespace brimwick
