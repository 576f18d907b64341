// YAML text to RelayConfig. The reader (yaml-cpp) only builds the node tree; every rule
// about what the file may hold is applied here, on the keys this schema defines and
// nothing else: unknown values are never visited, so aliases that fan out into millions
// of nodes, or that refer to themselves, cost nothing.
//
// Causes read "{dotted key path}: {problem} at line {l} column {c}", the path left out
// at the root, and never quote a value from the file (one of them is the API secret).

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/text_check.hpp"

namespace brimwick {
namespace {

// yaml-cpp's tags: "?" for a plain scalar, "!" for a quoted one, the full URI when the
// file names a tag; nodes it folded into a null have an empty tag.
constexpr std::string_view kTagPlain = "?";
constexpr std::string_view kTagQuoted = "!";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

struct Failure {
    std::string path;  // dotted key path, empty at the root
    std::string problem;
    YAML::Mark mark;  // 0-based, as yaml-cpp keeps it
};

using Outcome = std::optional<Failure>;  // nullopt when the value was accepted

std::string format_failure(const Failure& failure) {
    std::string text;
    if (!failure.path.empty()) text = failure.path + ": ";
    text += failure.problem;
    if (failure.mark.line >= 0 && failure.mark.column >= 0) {
        text += " at line " + std::to_string(failure.mark.line + 1) + " column " +
                std::to_string(failure.mark.column + 1);
    }
    return text;
}

// A few yaml-cpp messages end in ": " and a piece of the offending scalar (an unknown
// escape, an invalid code point); that piece could come from the secret, so it goes.
std::string reader_message(const std::string& message) {
    return message.substr(0, message.find(": "));
}

// A value found in the document, with the key that led to it.
struct Slot {
    std::string path;
    YAML::Mark key_mark;
    YAML::Node value;
};

std::string join_path(const std::string& parent, std::string_view key) {
    return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

bool is_bool_word(std::string_view s) {
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
           s == "FALSE";
}

enum class IntegerForm { not_integer, out_of_range, fits };

bool is_digit_in_base(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0' < base;
    if (base != 16) return false;
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// YAML 1.2 core-schema integers: decimal with an optional sign, "0x" hexadecimal and
// "0o" octal. Leading zeros stay decimal (017 is seventeen; yaml-cpp's own conversion
// would read YAML 1.1 octal fifteen), and the YAML 1.1 forms 0b…, 1_000 and 1:30 are
// not integers. A negative number is an integer, just out of range for every key here.
IntegerForm parse_integer(std::string_view s, uint64_t max, uint64_t& out) {
    int base = 10;
    bool negative = false;
    if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
    } else if (s.starts_with('+') || s.starts_with('-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return IntegerForm::not_integer;
    for (char c : s) {
        if (!is_digit_in_base(c, base)) return IntegerForm::not_integer;
    }
    uint64_t value = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), value, base).ec != std::errc{}) {
        return IntegerForm::out_of_range;
    }
    if ((negative && value != 0) || value > max) return IntegerForm::out_of_range;
    out = value;
    return IntegerForm::fits;
}

std::string_view skip_digits(std::string_view s) {
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
    return s;
}

// YAML 1.2 core-schema floats, only to name the kind of a rejected value.
bool is_float_word(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
    const std::size_t before = s.size();
    s = skip_digits(s);
    bool digits = s.size() != before;
    if (s.starts_with('.')) {
        const std::size_t after_dot = s.size() - 1;
        s = skip_digits(s.substr(1));
        digits = digits || s.size() != after_dot;
    }
    if (!digits) return false;
    if (s.starts_with('e') || s.starts_with('E')) {
        s.remove_prefix(1);
        if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
        if (s.empty() || skip_digits(s).size() == s.size()) return false;
        s = skip_digits(s);
    }
    return s.empty();
}

std::string plain_kind(std::string_view s) {
    uint64_t ignored = 0;
    if (is_bool_word(s)) return "boolean";
    if (parse_integer(s, std::numeric_limits<uint64_t>::max(), ignored) !=
        IntegerForm::not_integer) {
        return "integer";
    }
    if (is_float_word(s)) return "floating point";
    return "string";
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Outcome read_root(const YAML::Node& root, RelayConfig& out) const {
        const Slot slot{"", root.Mark(), root};
        if (auto failure = check_record(slot, "struct RelayConfig")) return failure;
        static constexpr std::array<std::string_view, 4> kKeys{"xfyun", "limits", "metrics", "network"};
        std::bitset<kKeys.size()> seen;
        return walk(slot, kKeys, seen, [&](std::size_t key, const Slot& field) {
            switch (key) {
                case 0:
                    return read_xfyun(field, out.xfyun);
                case 1:
                    return read_limits(field, out.limits);
                case 2:
                    return read_metrics(field, out.metrics);
                default:
                    return read_network(field, out.network);
            }
        });
    }

private:
    // yaml-cpp folds ~, null, Null, NULL and an empty value into one null node and drops
    // the text, yet text keys keep "~" as written and records accept only the empty
    // form. The text is still at the node's mark: on the scalar, on its anchor when it
    // has one, or, for an empty value, on whatever token comes next.
    std::string_view null_spelling(const YAML::Node& node) const {
        const int pos = node.Mark().pos;
        if (pos < 0 || static_cast<std::size_t>(pos) > text_.size()) return {};
        std::string_view rest = text_.substr(static_cast<std::size_t>(pos));
        if (rest.starts_with('&')) {
            rest.remove_prefix(std::min(rest.find_first_of(" \t\r\n,[]{}"), rest.size()));
            rest = skip_blanks_and_comments(rest);
        }
        for (std::string_view word : {"~", "null", "Null", "NULL"}) {
            if (!rest.starts_with(word)) continue;
            const std::string_view after = rest.substr(word.size());
            if (!after.empty() &&
                std::string_view(" \t\r\n,]}").find(after.front()) == std::string_view::npos) {
                continue;
            }
            // Followed by ':' the word is the next key, so the value itself was empty.
            const std::size_t next = after.find_first_not_of(" \t");
            if (next != std::string_view::npos && after[next] == ':') return {};
            return word;
        }
        return {};
    }

    static std::string_view skip_blanks_and_comments(std::string_view s) {
        for (;;) {
            s.remove_prefix(std::min(s.find_first_not_of(" \t\r\n"), s.size()));
            if (!s.starts_with('#')) return s;
            s.remove_prefix(std::min(s.find('\n'), s.size()));
        }
    }

    bool is_empty_plain(const YAML::Node& node) const {
        return node.IsNull() && null_spelling(node).empty();
    }

    // An empty value's own mark is on the next token, so point at its key instead.
    YAML::Mark where(const Slot& slot) const {
        return is_empty_plain(slot.value) ? slot.key_mark : slot.value.Mark();
    }

    std::string kind_of(const YAML::Node& node) const {
        if (node.IsMap()) return "map";
        if (node.IsSequence()) return "sequence";
        if (!node.IsScalar()) return "null";
        const std::string& tag = node.Tag();
        if (tag == kTagQuoted || tag == kTagStr) return "string";
        if (tag == kTagNull) return "null";
        if (tag == kTagFloat) return "floating point";
        if (tag == kTagPlain || tag == kTagBool || tag == kTagInt) return plain_kind(node.Scalar());
        return "tagged scalar";
    }

    Failure type_failure(const Slot& slot, std::string_view expected) const {
        return {slot.path,
                "invalid type: " + kind_of(slot.value) + ", expected " + std::string(expected),
                where(slot)};
    }

    // The root, `xfyun` and `limits` must be mappings; an empty plain value is an
    // empty one, but ~ or null is not.
    Outcome check_record(const Slot& slot, std::string_view record) const {
        if (slot.value.IsMap() || is_empty_plain(slot.value)) return std::nullopt;
        return type_failure(slot, record);
    }

    // Visits the pairs of a record's mapping whose key the record defines, in file order.
    // Other keys (merge keys included) are skipped without looking at their values.
    template <std::size_t N, typename Visit>
    Outcome walk(const Slot& record, const std::array<std::string_view, N>& names,
                 std::bitset<N>& seen, Visit visit) const {
        if (!record.value.IsMap()) return std::nullopt;
        // yaml-cpp's iterators hand out temporaries: `it->first` must not be bound to a
        // reference, so each pair is taken by value.
        for (const auto& pair : record.value) {
            const YAML::Node key = pair.first;
            if (!key.IsScalar()) continue;
            const std::string& name = key.Scalar();
            std::size_t index = 0;
            while (index < N && names[index] != name) ++index;
            if (index == N) continue;
            if (seen[index]) {
                return Failure{record.path, "duplicate field `" + name + "`", key.Mark()};
            }
            seen[index] = true;
            if (auto failure =
                    visit(index, Slot{join_path(record.path, name), key.Mark(), pair.second})) {
                return failure;
            }
        }
        return std::nullopt;
    }

    Outcome read_xfyun(const Slot& slot, XfyunConfig& out) const {
        if (auto failure = check_record(slot, "struct XfyunConfig")) return failure;
        static constexpr std::array<std::string_view, 1> kKeys{"rtasr"};
        std::bitset<kKeys.size()> seen;
        return walk(slot, kKeys, seen,
                    [&](std::size_t, const Slot& field) { return read_rtasr(field, out.rtasr); });
    }

    Outcome read_rtasr(const Slot& slot, std::optional<XfyunRtasrConfig>& out) const {
        const YAML::Node& value = slot.value;
        if (value.IsNull() || (value.IsScalar() && value.Tag() == kTagNull)) {
            out.reset();  // the speech section is absent
            return std::nullopt;
        }
        if (!value.IsMap()) return type_failure(slot, "struct XfyunRtasrConfig");

        // Declaration order, which is also the order missing credentials are reported in.
        static constexpr std::array<std::string_view, 11> kKeys{
            "enabled",        "app_id", "api_secret",          "api_key",    "endpoint",
            "audio_encode",   "lang",   "recognized_language", "samplerate", "max_duration_seconds",
            "url_ttl_seconds"};
        static constexpr std::array<std::size_t, 3> kCredentials{1, 2, 3};
        XfyunRtasrConfig rtasr;
        std::bitset<kKeys.size()> seen;
        auto failure = walk(slot, kKeys, seen, [&](std::size_t key, const Slot& field) {
            switch (key) {
                case 0:
                    return read_bool(field, rtasr.enabled);
                case 1:
                    return read_text(field, rtasr.app_id);
                case 2:
                    return read_text(field, rtasr.api_secret);
                case 3:
                    return read_text(field, rtasr.api_key);
                case 4:
                    return read_text(field, rtasr.endpoint);
                case 5:
                    return read_text(field, rtasr.audio_encode);
                case 6:
                    return read_text(field, rtasr.lang);
                case 7:
                    return read_text(field, rtasr.recognized_language);
                case 8:
                    return read_text(field, rtasr.samplerate);
                case 9:
                    return read_unsigned(field, rtasr.max_duration_seconds, "u64");
                default:
                    return read_unsigned(field, rtasr.url_ttl_seconds, "u64");
            }
        });
        if (failure) return failure;
        for (std::size_t key : kCredentials) {
            if (!seen[key]) {
                return Failure{slot.path, "missing field `" + std::string(kKeys[key]) + "`",
                               slot.key_mark};
            }
        }
        out = std::move(rtasr);
        return std::nullopt;
    }

    Outcome read_limits(const Slot& slot, LimitsConfig& out) const {
        if (auto failure = check_record(slot, "struct LimitsConfig")) return failure;
        static constexpr std::array<std::string_view, 9> kKeys{
            "max_concurrent_connections",  "max_connections_per_ip",
            "inbound_messages_per_second", "inbound_bytes_per_second",
            "outbound_channel_capacity",   "max_binary_frame_bytes",
            "max_queued_bytes_per_peer",   "max_queued_bytes_total",
            "max_http_connections_per_ip"};
        std::bitset<kKeys.size()> seen;
        return walk(slot, kKeys, seen, [&](std::size_t key, const Slot& field) {
            switch (key) {
                case 0:
                    return read_unsigned(field, out.max_concurrent_connections, "usize");
                case 1:
                    return read_unsigned(field, out.max_connections_per_ip, "usize");
                case 2:
                    return read_unsigned(field, out.inbound_messages_per_second, "u32");
                case 3:
                    return read_unsigned(field, out.inbound_bytes_per_second, "usize");
                case 4:
                    return read_unsigned(field, out.outbound_channel_capacity, "usize");
                case 5:
                    return read_unsigned(field, out.max_binary_frame_bytes, "usize");
                case 6:
                    return read_unsigned(field, out.max_queued_bytes_per_peer, "usize");
                case 7:
                    return read_unsigned(field, out.max_queued_bytes_total, "usize");
                default:
                    return read_unsigned(field, out.max_http_connections_per_ip, "usize");
            }
        });
    }

    Outcome read_metrics(const Slot& slot, MetricsConfig& out) const {
        if (auto failure = check_record(slot, "struct MetricsConfig")) return failure;
        static constexpr std::array<std::string_view, 1> kKeys{"listen"};
        std::bitset<kKeys.size()> seen;
        return walk(slot, kKeys, seen,
                    [&](std::size_t, const Slot& field) { return read_address(field, out.listen); });
    }

    Outcome read_network(const Slot& slot, NetworkConfig& out) const {
        if (auto failure = check_record(slot, "struct NetworkConfig")) return failure;
        static constexpr std::array<std::string_view, 1> kKeys{"tcp_nodelay"};
        std::bitset<kKeys.size()> seen;
        return walk(slot, kKeys, seen, [&](std::size_t, const Slot& field) { return read_bool(field, out.tcp_nodelay); });
    }

    // A socket address by the rules of --listen; null leaves the listener off, as an
    // absent key does.
    Outcome read_address(const Slot& slot, std::optional<ListenAddress>& out) const {
        const YAML::Node& value = slot.value;
        if (value.IsNull() || (value.IsScalar() && value.Tag() == kTagNull)) {
            out.reset();
            return std::nullopt;
        }
        if (!value.IsScalar()) return type_failure(slot, "a socket address");
        auto parsed = parse_listen_address(value.Scalar());
        if (!parsed) return Failure{slot.path, parsed.error(), where(slot)};
        out = *parsed;
        return std::nullopt;
    }

    // Any scalar, as written: a plain 16000 and a quoted "16000" are the same text.
    Outcome read_text(const Slot& slot, std::string& out) const {
        const YAML::Node& value = slot.value;
        if (value.IsScalar()) {
            out = value.Scalar();
        } else if (value.IsNull()) {
            out = std::string(null_spelling(value));
        } else {
            return type_failure(slot, "a string");
        }
        return std::nullopt;
    }

    // Only the YAML 1.2 core booleans; yaml-cpp's own conversion would also take yes/no/on/off.
    Outcome read_bool(const Slot& slot, bool& out) const {
        const YAML::Node& value = slot.value;
        if (value.IsScalar() && (value.Tag() == kTagPlain || value.Tag() == kTagBool) &&
            is_bool_word(value.Scalar())) {
            out = value.Scalar().front() != 'f' && value.Scalar().front() != 'F';
            return std::nullopt;
        }
        return type_failure(slot, "a boolean");
    }

    // A plain (or !!int-tagged) integer that fits T; a quoted number is a string.
    template <typename T>
    Outcome read_unsigned(const Slot& slot, T& out, std::string_view type_name) const {
        const YAML::Node& value = slot.value;
        if (!value.IsScalar() || (value.Tag() != kTagPlain && value.Tag() != kTagInt)) {
            return type_failure(slot, type_name);
        }
        uint64_t parsed = 0;
        switch (parse_integer(value.Scalar(), std::numeric_limits<T>::max(), parsed)) {
            case IntegerForm::fits:
                out = static_cast<T>(parsed);
                return std::nullopt;
            case IntegerForm::out_of_range:
                return Failure{slot.path,
                               "invalid value: integer, expected " + std::string(type_name),
                               where(slot)};
            case IntegerForm::not_integer:
                break;
        }
        return type_failure(slot, type_name);
    }

    std::string_view text_;
};

// Remembers where the latest document started; the rest of the events are not needed.
class DocumentStarts : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { latest = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

    YAML::Mark latest;
};

// Counts the documents without building them (YAML::Load would silently return the first
// of several). Not YAML::LoadAll: on a stray ',', ']' or '}' between documents its parser
// reports an empty document without consuming the token, and LoadAll collects such
// documents until memory runs out. A document that starts where the previous one started
// is that case.
Outcome count_documents(const std::string& text, std::size_t& count) {
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    DocumentStarts starts;
    std::optional<int> previous;
    count = 0;
    while (parser.HandleNextDocument(starts)) {
        if (previous == starts.latest.pos) return Failure{"", "unexpected token", starts.latest};
        previous = starts.latest.pos;
        ++count;
    }
    return std::nullopt;
}

}  // namespace

Result<RelayConfig, std::string> parse_config_text(std::string_view text) {
    // yaml-cpp skips a UTF-8 byte-order mark but leaves it out of its positions; taking it
    // off here keeps those positions pointing into the same text the reader reads.
    text = strip_utf8_bom(text);
    if (auto problem = find_unreadable_text(text)) {
        return unexpected(describe_text_problem(*problem));
    }
    const std::string owned(text);
    try {
        std::size_t documents = 0;
        if (auto failure = count_documents(owned, documents)) {
            return unexpected(format_failure(*failure));
        }
        if (documents != 1) {
            return unexpected("expected a single YAML document, found " +
                              std::to_string(documents));
        }
        RelayConfig config;
        if (auto failure = Reader(text).read_root(YAML::Load(owned), config)) {
            return unexpected(format_failure(*failure));
        }
        return config;
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp gives this one the message "bad file".
        return unexpected(format_failure({"", "nesting too deep", e.mark}));
    } catch (const YAML::Exception& e) {
        return unexpected(format_failure({"", reader_message(e.msg), e.mark}));
    }
}

}  // namespace brimwick
