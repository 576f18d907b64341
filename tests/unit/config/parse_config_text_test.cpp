// What the configuration reader accepts, what it makes of it, and how it refuses the rest.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace brimwick {
namespace {

// A credentials block to build rtasr sections on.
const std::string kCredentials =
    "xfyun:\n"
    "  rtasr:\n"
    "    app_id: app\n"
    "    api_secret: secret\n"
    "    api_key: key\n";

// On failure this records a non-fatal failure carrying the cause and returns a default
// RelayConfig. The caller's later checks then run against known values instead of dereferencing an
// empty result. `error()` is only read when no value is held.
RelayConfig parse_ok(const std::string& text) {
    auto result = parse_config_text(text);
    EXPECT_TRUE(result.has_value()) << "cause: " << (result ? "" : result.error());
    return result ? *result : RelayConfig{};
}

// The mirror of parse_ok. An accepted text is flagged and yields an empty cause, so every later
// comparison or fragment search on that cause also fails.
std::string parse_error(const std::string& text) {
    auto result = parse_config_text(text);
    EXPECT_FALSE(result.has_value()) << "accepted:\n" << text;
    return result ? "" : result.error();
}

// Compares each listed limit with a default-constructed LimitsConfig, so callers check "untouched"
// without restating the numbers; a limit not listed here goes unchecked.
void expect_default_limits(const LimitsConfig& limits) {
    const LimitsConfig defaults;
    EXPECT_EQ(limits.max_concurrent_connections, defaults.max_concurrent_connections);
    EXPECT_EQ(limits.max_connections_per_ip, defaults.max_connections_per_ip);
    EXPECT_EQ(limits.inbound_messages_per_second, defaults.inbound_messages_per_second);
    EXPECT_EQ(limits.inbound_bytes_per_second, defaults.inbound_bytes_per_second);
    EXPECT_EQ(limits.outbound_channel_capacity, defaults.outbound_channel_capacity);
    EXPECT_EQ(limits.max_binary_frame_bytes, defaults.max_binary_frame_bytes);
    EXPECT_EQ(limits.max_queued_bytes_per_peer, defaults.max_queued_bytes_per_peer);
    EXPECT_EQ(limits.max_queued_bytes_total, defaults.max_queued_bytes_total);
    EXPECT_EQ(limits.max_http_connections_per_ip, defaults.max_http_connections_per_ip);
}

// The defaults are pinned as literals. Several are powers of two: 2097152 is 2 MiB, 1048576 is 1
// MiB, 8388608 is 8 MiB and 268435456 is 256 MiB. rtasr is absent by default, a default-built
// XfyunRtasrConfig is disabled, and samplerate is held as text, not a number.
TEST(ParseConfigText, DefaultsMatchTheDocumentedValues) {
    const RelayConfig config;
    EXPECT_FALSE(config.xfyun.rtasr.has_value());
    EXPECT_EQ(config.limits.max_concurrent_connections, 4096u);
    EXPECT_EQ(config.limits.max_connections_per_ip, 24u);
    EXPECT_EQ(config.limits.max_http_connections_per_ip, 32u);
    EXPECT_EQ(config.limits.inbound_messages_per_second, 120u);
    EXPECT_EQ(config.limits.inbound_bytes_per_second, 2097152u);
    EXPECT_EQ(config.limits.outbound_channel_capacity, 64u);
    EXPECT_EQ(config.limits.max_binary_frame_bytes, 1048576u);
    EXPECT_EQ(config.limits.max_queued_bytes_per_peer, 8388608u);
    EXPECT_EQ(config.limits.max_queued_bytes_total, 268435456u);
    const XfyunRtasrConfig rtasr;
    EXPECT_FALSE(rtasr.enabled);
    EXPECT_EQ(rtasr.endpoint, "wss://office-api-ast-dx.iflyaisol.com/ast/communicate/v1");
    EXPECT_EQ(rtasr.audio_encode, "pcm_s16le");
    EXPECT_EQ(rtasr.lang, "autodialect");
    EXPECT_EQ(rtasr.recognized_language, "cn");
    EXPECT_EQ(rtasr.samplerate, "16000");
    EXPECT_EQ(rtasr.max_duration_seconds, 60u);
    EXPECT_EQ(rtasr.url_ttl_seconds, 60u);
}

// Texts that leave every key at its default and the speech section absent.
TEST(ParseConfigText, DocumentsThatMeanAllDefaults) {
    // These texts include bare document markers, a byte-order mark, every null spelling for rtasr,
    // misspelt and unknown keys at each level, a << merge key that is not applied, and non-scalar
    // keys. They also include alias chains under unknown keys. Fully expanding *i would mean 10^9
    // scalars (ten per level, nine levels), and the self-alias never ends, yet both must be
    // accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty limits", "limits:\n"},
        {"comment then empty limits", "# relay\nlimits:\n"},
        {"empty limits mapping", "limits: {}\n"},
        {"document marker only", "---\n"},
        {"document end only", "...\n"},
        {"byte-order mark", "\xEF\xBB\xBFlimits:\n"},
        {"empty xfyun", "xfyun:\n"},
        {"rtasr empty", "xfyun:\n  rtasr:\n"},
        {"rtasr ~", "xfyun:\n  rtasr: ~\n"},
        {"rtasr null", "xfyun:\n  rtasr: null\n"},
        {"rtasr Null", "xfyun:\n  rtasr: Null\n"},
        {"rtasr NULL", "xfyun:\n  rtasr: NULL\n"},
        {"rtasr tagged null", "xfyun:\n  rtasr: !!null\n"},
        {"rtasr tagged null with text", "xfyun:\n  rtasr: !!null ''\n"},
        {"misspelt section", "limit:\n  max_connections_per_ip: 1\n"},
        {"unknown keys in every record",
         "other: [1, 2]\nxfyun:\n  other: {a: b}\nlimits:\n  max_connection_per_ip: 1\n"},
        {"merge key not applied",
         "base: &base {max_connections_per_ip: 5}\nlimits:\n  <<: *base\n"},
        {"non-scalar keys skipped", "[limits]: 1\n? {limits: 2}\n: 3\n~: 4\n"},
        {"alias fan-out under an unknown key",
         "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
         "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
         "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
         "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
         "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
         "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
         "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]\n"
         "limits:\n  fanout: *i\n"},
        {"self-referencing alias under an unknown key", "loop: &loop [*loop]\nlimits:\n"},
    };
    // Each case must parse, keep rtasr absent and leave every limit at its default.
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const RelayConfig config = parse_ok(text);
        EXPECT_FALSE(config.xfyun.rtasr.has_value());
        expect_default_limits(config.limits);
    }
}

// Every key gets a distinct non-default value, so two fields read into each other's slots would
// show up. samplerate 8000 arrives as the text "8000".
TEST(ParseConfigText, ReadsEveryKey) {
    const RelayConfig config = parse_ok(
        "xfyun:\n"
        "  rtasr:\n"
        "    enabled: true\n"
        "    app_id: app-1\n"
        "    api_secret: s3\n"
        "    api_key: k2\n"
        "    endpoint: wss://example.test/ast/communicate/v1\n"
        "    audio_encode: opus\n"
        "    lang: en\n"
        "    recognized_language: de\n"
        "    samplerate: 8000\n"
        "    max_duration_seconds: 90\n"
        "    url_ttl_seconds: 30\n"
        "limits:\n"
        "  max_concurrent_connections: 1\n"
        "  max_connections_per_ip: 2\n"
        "  inbound_messages_per_second: 3\n"
        "  inbound_bytes_per_second: 4\n"
        "  outbound_channel_capacity: 5\n"
        "  max_binary_frame_bytes: 6\n"
        "  max_queued_bytes_per_peer: 7\n"
        "  max_queued_bytes_total: 8\n"
        "  max_http_connections_per_ip: 9\n");
    ASSERT_TRUE(config.xfyun.rtasr.has_value());
    const XfyunRtasrConfig& rtasr = *config.xfyun.rtasr;
    EXPECT_TRUE(rtasr.enabled);
    EXPECT_EQ(rtasr.app_id, "app-1");
    EXPECT_EQ(rtasr.api_secret, "s3");
    EXPECT_EQ(rtasr.api_key, "k2");
    EXPECT_EQ(rtasr.endpoint, "wss://example.test/ast/communicate/v1");
    EXPECT_EQ(rtasr.audio_encode, "opus");
    EXPECT_EQ(rtasr.lang, "en");
    EXPECT_EQ(rtasr.recognized_language, "de");
    EXPECT_EQ(rtasr.samplerate, "8000");
    EXPECT_EQ(rtasr.max_duration_seconds, 90u);
    EXPECT_EQ(rtasr.url_ttl_seconds, 30u);
    EXPECT_EQ(config.limits.max_concurrent_connections, 1u);
    EXPECT_EQ(config.limits.max_connections_per_ip, 2u);
    EXPECT_EQ(config.limits.inbound_messages_per_second, 3u);
    EXPECT_EQ(config.limits.inbound_bytes_per_second, 4u);
    EXPECT_EQ(config.limits.outbound_channel_capacity, 5u);
    EXPECT_EQ(config.limits.max_binary_frame_bytes, 6u);
    EXPECT_EQ(config.limits.max_queued_bytes_per_peer, 7u);
    EXPECT_EQ(config.limits.max_queued_bytes_total, 8u);
    EXPECT_EQ(config.limits.max_http_connections_per_ip, 9u);
}

// Only the three credentials are required. Supplying the section makes rtasr present, while
// enabled stays false and the other text and number keys keep their defaults.
TEST(ParseConfigText, RtasrWithOnlyCredentialsTakesTheOtherDefaults) {
    const RelayConfig config = parse_ok(kCredentials);
    ASSERT_TRUE(config.xfyun.rtasr.has_value());
    const XfyunRtasrConfig defaults;
    const XfyunRtasrConfig& rtasr = *config.xfyun.rtasr;
    EXPECT_FALSE(rtasr.enabled);
    EXPECT_EQ(rtasr.app_id, "app");
    EXPECT_EQ(rtasr.api_secret, "secret");
    EXPECT_EQ(rtasr.api_key, "key");
    EXPECT_EQ(rtasr.endpoint, defaults.endpoint);
    EXPECT_EQ(rtasr.samplerate, defaults.samplerate);
    EXPECT_EQ(rtasr.max_duration_seconds, defaults.max_duration_seconds);
    expect_default_limits(config.limits);
}

// Text keys take any scalar exactly as written.
TEST(ParseConfigText, TextKeysKeepTheScalarAsWritten) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"plain number", "samplerate: 16000", "16000"},
        {"quoted number", "samplerate: \"16000\"", "16000"},
        {"single-quoted", "samplerate: '16000'", "16000"},
        {"float-looking", "samplerate: 16000.0", "16000.0"},
        {"boolean-looking", "samplerate: true", "true"},
        {"empty value", "samplerate:", ""},
        {"empty quoted", "samplerate: ''", ""},
        {"tilde", "samplerate: ~", "~"},
        {"null word", "samplerate: null", "null"},
        {"NULL word", "samplerate: NULL  # comment", "NULL"},
        {"null with anchor", "samplerate: &n null", "null"},
        {"tagged null", "samplerate: !!null", ""},
        {"explicit string tag", "samplerate: !!str 16000", "16000"},
        {"local tag", "samplerate: !local 16000", "16000"},
        {"escapes decoded", "samplerate: \"16\\x30\\u0030\\t\"", "1600\t"},
        {"folded block", "samplerate: >\n      16\n      000", "16 000\n"},
        {"unicode", "samplerate: \"\xE4\xB8\xAD\xE6\x96\x87\"", "\xE4\xB8\xAD\xE6\x96\x87"},
    };
    // Each line is appended under kCredentials at its four-space indent, so it becomes a key of
    // rtasr.
    for (const auto& [name, line, expected] : cases) {
        SCOPED_TRACE(name);
        const RelayConfig config = parse_ok(kCredentials + "    " + line + "\n");
        ASSERT_TRUE(config.xfyun.rtasr.has_value());
        EXPECT_EQ(config.xfyun.rtasr->samplerate, expected);
    }
}

// yaml-cpp folds the null spellings into one node; the spelling comes back from the text.
TEST(ParseConfigText, NullSpellingsOfTextKeysSurviveLayout) {
    // Recovering the spelling from the text depends on finding the right position. An empty value
    // followed by a key literally named null must stay empty, and so must one before an explicit
    // "?" key. A null on a continuation line, flow mappings, aliases (which give the anchored
    // node's spelling), CRLF line ends, and multi-byte text or a byte-order mark earlier in the
    // file must not shift where the spelling is read from.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"empty value before a key named null",
         "xfyun:\n  rtasr:\n    lang:\n    null: x\n    app_id: a\n    api_secret: s\n"
         "    api_key: k\n",
         ""},
        {"empty value before an explicit key",
         "xfyun:\n  rtasr:\n    lang:\n    ? app_id\n    : a\n    api_secret: s\n"
         "    api_key: k\n",
         ""},
        {"null on the next line",
         "xfyun:\n  rtasr:\n    lang:\n      Null\n    app_id: a\n    api_secret: s\n"
         "    api_key: k\n",
         "Null"},
        {"flow mapping", "xfyun: {rtasr: {lang: ~, app_id: a, api_secret: s, api_key: k}}\n", "~"},
        {"flow mapping empty value",
         "xfyun: {rtasr: {lang: , app_id: a, api_secret: s, api_key: k}}\n", ""},
        {"alias of a null",
         "n: &n ~\nxfyun:\n  rtasr:\n    lang: *n\n    app_id: a\n    api_secret: s\n"
         "    api_key: k\n",
         "~"},
        {"alias of an empty value",
         "n: &n\nxfyun:\n  rtasr:\n    lang: *n\n    app_id: a\n    api_secret: s\n"
         "    api_key: k\n",
         ""},
        {"CRLF line ends",
         "xfyun:\r\n  rtasr:\r\n    lang: ~\r\n    app_id: a\r\n    api_secret: s\r\n"
         "    api_key: k\r\n",
         "~"},
        {"after multi-byte text",
         "# \xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\nxfyun:\n  rtasr:\n    app_id: "
         "\xE4\xB8\xAD\n    lang: null\n    api_secret: s\n    api_key: k\n",
         "null"},
        {"after a byte-order mark",
         "\xEF\xBB\xBFxfyun:\n  rtasr:\n    lang: NULL\n    app_id: a\n    api_secret: s\n"
         "    api_key: k\n",
         "NULL"},
    };
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        const RelayConfig config = parse_ok(text);
        ASSERT_TRUE(config.xfyun.rtasr.has_value());
        EXPECT_EQ(config.xfyun.rtasr->lang, expected);
    }
}

// Only true, True and TRUE and their false counterparts, optionally tagged !!bool, are booleans;
// yes, on, y and quoted forms are refused further down.
TEST(ParseConfigText, BooleansAreTheCoreForms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true},   {"True", true},   {"TRUE", true},   {"!!bool true", true},
        {"false", false}, {"False", false}, {"FALSE", false}, {"!!bool FALSE", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        const RelayConfig config = parse_ok(kCredentials + "    enabled: " + value + "\n");
        ASSERT_TRUE(config.xfyun.rtasr.has_value());
        EXPECT_EQ(config.xfyun.rtasr->enabled, expected);
    }
}

// YAML 1.2 core integers only: decimal (leading zeros stay decimal), 0x and 0o.
TEST(ParseConfigText, IntegersInEveryAcceptedForm) {
    // The forms checked are these. +7 and -0 pass in unsigned fields, 017 is seventeen, not octal
    // fifteen, 0o17 is 15 and 0x1F is 31. !!int applies even to a quoted "9". The largest u64
    // fits. 4294967295 is the u32 maximum and fits inbound_messages_per_second, while 4294967296
    // is placed in inbound_bytes_per_second, which must therefore be wider than 32 bits.
    struct Case {
        std::string key;
        std::string value;
        uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"max_connections_per_ip", "0", 0},
        {"max_connections_per_ip", "+7", 7},
        {"max_connections_per_ip", "-0", 0},
        {"max_connections_per_ip", "017", 17},
        {"max_connections_per_ip", "0x1F", 31},
        {"max_connections_per_ip", "0o17", 15},
        {"max_connections_per_ip", "!!int 9", 9},
        {"max_connections_per_ip", "!!int \"9\"", 9},
        {"max_connections_per_ip", "18446744073709551615", 18446744073709551615u},
        {"inbound_messages_per_second", "4294967295", 4294967295u},
        {"inbound_bytes_per_second", "4294967296", 4294967296u},
        {"max_http_connections_per_ip", "0", 0},
        {"max_http_connections_per_ip", "0x40", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + ": " + c.value);
        const RelayConfig config = parse_ok("limits:\n  " + c.key + ": " + c.value + "\n");
        const LimitsConfig& limits = config.limits;
        // Reads the field named by c.key; any key not matched by the first three falls through to
        // inbound_bytes_per_second.
        const uint64_t got = c.key == "max_connections_per_ip" ? limits.max_connections_per_ip
                             : c.key == "inbound_messages_per_second"
                                 ? limits.inbound_messages_per_second
                             : c.key == "max_http_connections_per_ip"
                                 ? limits.max_http_connections_per_ip
                                 : limits.inbound_bytes_per_second;
        EXPECT_EQ(got, c.expected);
    }
}

TEST(ParseConfigText, AnchorsAndAliasesStandForTheirValues) {
    // An alias stands for its anchored value, whether that is a scalar reused in two fields or a
    // whole mapping used as a section. The anchor &r on rtasr is defined but never aliased.
    const RelayConfig config = parse_ok(
        "common: &cap 77\n"
        "creds: &id shared-id\n"
        "xfyun:\n"
        "  rtasr: &r\n"
        "    app_id: *id\n"
        "    api_secret: s\n"
        "    api_key: *id\n"
        "limits:\n"
        "  max_connections_per_ip: *cap\n"
        "  outbound_channel_capacity: *cap\n");
    ASSERT_TRUE(config.xfyun.rtasr.has_value());
    EXPECT_EQ(config.xfyun.rtasr->app_id, "shared-id");
    EXPECT_EQ(config.xfyun.rtasr->api_key, "shared-id");
    EXPECT_EQ(config.limits.max_connections_per_ip, 77u);
    EXPECT_EQ(config.limits.outbound_channel_capacity, 77u);

    const RelayConfig whole_section = parse_ok(
        "shared: &limits {max_connections_per_ip: 3}\n"
        "limits: *limits\n");
    EXPECT_EQ(whole_section.limits.max_connections_per_ip, 3u);
}

TEST(ParseConfigText, KeysMayBeQuotedAndFlowStyled) {
    // Quoted keys, double or single, and flow-style mappings match the same fields as plain block
    // keys.
    const RelayConfig config = parse_ok(
        "{\"limits\": {'max_connections_per_ip': 3}, xfyun: {rtasr: {app_id: a, "
        "api_secret: s, api_key: k, enabled: true}}}\n");
    EXPECT_EQ(config.limits.max_connections_per_ip, 3u);
    ASSERT_TRUE(config.xfyun.rtasr.has_value());
    EXPECT_TRUE(config.xfyun.rtasr->enabled);
}

// The whole cause, where the layout itself is what matters.
TEST(ParseConfigText, CauseNamesProblemPathAndPosition) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"xfyun:\n  rtasr:\n    enabled: true\n    app_id: a\n    api_key: k\n",
         "xfyun.rtasr: missing field `api_secret` at line 2 column 3"},
        {"limits:\n  inbound_messages_per_second: 4294967296\n",
         "limits.inbound_messages_per_second: invalid value: integer, expected u32 at line 2 "
         "column 32"},
        {"limits:\nxfyun:\nlimits:\n", "duplicate field `limits` at line 3 column 1"},
        {"- limits\n", "invalid type: sequence, expected struct RelayConfig at line 1 column 1"},
        {"xfyun: 5\n",
         "xfyun: invalid type: integer, expected struct XfyunConfig at line 1 column 8"},
        {"limits:\n  max_binary_frame_bytes:\n",
         "limits.max_binary_frame_bytes: invalid type: null, expected usize at line 2 column 3"},
        {"", "expected a single YAML document, found 0"},
        {"limits:\n---\nlimits:\n", "expected a single YAML document, found 2"},
    };
    for (const auto& [text, cause] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_error(text), cause);
    }
}

// Refusals, by the fragments of the cause that identify them.
TEST(ParseConfigText, RejectsWithACauseNamingTheProblem) {
    // Refusals are identified by substrings of the cause, so wording or position outside the
    // fragments can change without breaking a case.
    struct Case {
        std::string name;
        std::string text;
        // A case passes only when every listed fragment appears somewhere in the cause.
        std::vector<std::string> fragments;
    };
    // A null root and a quoted empty root are refused as the wrong kind of record, as are null or
    // empty sections. Credentials are checked in declaration order, so app_id is named first, and
    // a missing api_key is reported even when the keys appear out of order. Quoted and plain
    // spellings of a key count as duplicates. An empty enabled is reported at its key, column 5,
    // but ~ at its value, column 14. A local tag on a boolean is refused as a tagged scalar.
    const std::vector<Case> cases = {
        // Documents.
        {"comment only", "# nothing here\n", {"found 0"}},
        {"blank lines only", "\n\n  \n", {"found 0"}},
        {"two empty documents", "---\n---\n", {"found 2"}},
        // Records of the wrong kind.
        {"root scalar", "relay\n", {"invalid type: string, expected struct RelayConfig"}},
        {"root null", "--- ~\n", {"invalid type: null, expected struct RelayConfig"}},
        {"root quoted empty", "''\n", {"invalid type: string, expected struct RelayConfig"}},
        {"xfyun sequence", "xfyun: [a]\n", {"xfyun: invalid type: sequence", "XfyunConfig"}},
        {"xfyun null word", "xfyun: null\n", {"xfyun: invalid type: null", "XfyunConfig"}},
        {"limits tilde", "limits: ~\n", {"limits: invalid type: null", "struct LimitsConfig"}},
        {"limits quoted empty", "limits: ''\n", {"limits: invalid type: string", "LimitsConfig"}},
        {"limits tagged null", "limits: !!null\n", {"limits: invalid type: null", "LimitsConfig"}},
        {"limits boolean",
         "limits: true\n",
         {"invalid type: boolean, expected struct LimitsConfig"}},
        {"rtasr integer",
         "xfyun:\n  rtasr: 3\n",
         {"xfyun.rtasr: invalid type: integer, expected struct XfyunRtasrConfig at line 2"}},
        {"rtasr quoted empty",
         "xfyun:\n  rtasr: ''\n",
         {"invalid type: string", "XfyunRtasrConfig"}},
        {"rtasr sequence", "xfyun:\n  rtasr: []\n", {"invalid type: sequence", "XfyunRtasrConfig"}},
        // Credentials, looked for in declaration order.
        {"only enabled",
         "xfyun:\n  rtasr:\n    enabled: true\n",
         {"xfyun.rtasr: missing field `app_id`"}},
        {"empty mapping", "xfyun:\n  rtasr: {}\n", {"missing field `app_id`"}},
        {"no api_secret",
         "xfyun:\n  rtasr:\n    app_id: a\n    api_key: k\n",
         {"missing field `api_secret`"}},
        {"no api_key",
         "xfyun:\n  rtasr:\n    api_secret: s\n    app_id: a\n",
         {"missing field `api_key`"}},
        // Duplicates of defined keys, however they are spelt.
        {"limits twice", "limits:\nlimits:\n", {"duplicate field `limits`"}},
        {"quoted twin", "limits:\n\"limits\":\n", {"duplicate field `limits` at line 2 column 1"}},
        {"xfyun twice", "xfyun:\nxfyun:\n", {"duplicate field `xfyun`"}},
        {"rtasr twice", "xfyun:\n  rtasr:\n  rtasr:\n", {"xfyun: duplicate field `rtasr`"}},
        {"limit key twice",
         "limits: {max_connections_per_ip: 1, max_connections_per_ip: 1}\n",
         {"limits: duplicate field `max_connections_per_ip`"}},
        {"credential twice",
         kCredentials + "    api_secret: other\n",
         {"xfyun.rtasr: duplicate field `api_secret` at line 6 column 5"}},
        // Booleans.
        {"yes",
         kCredentials + "    enabled: yes\n",
         {"xfyun.rtasr.enabled: invalid type: string, expected a boolean"}},
        {"on", kCredentials + "    enabled: on\n", {"invalid type: string, expected a boolean"}},
        {"Off", kCredentials + "    enabled: Off\n", {"invalid type: string, expected a boolean"}},
        {"y", kCredentials + "    enabled: y\n", {"invalid type: string, expected a boolean"}},
        {"quoted true",
         kCredentials + "    enabled: \"true\"\n",
         {"invalid type: string, expected a boolean"}},
        {"string tag true", kCredentials + "    enabled: !!str true\n", {"invalid type: string"}},
        {"one", kCredentials + "    enabled: 1\n", {"invalid type: integer, expected a boolean"}},
        {"empty enabled",
         kCredentials + "    enabled:\n",
         {"invalid type: null, expected a boolean at line 6 column 5"}},
        {"tilde enabled",
         kCredentials + "    enabled: ~\n",
         {"invalid type: null, expected a boolean at line 6 column 14"}},
        {"local tag", kCredentials + "    enabled: !flag true\n", {"invalid type: tagged scalar"}},
        // Numbers.
        {"quoted 90",
         kCredentials + "    max_duration_seconds: \"90\"\n",
         {"xfyun.rtasr.max_duration_seconds: invalid type: string, expected u64"}},
        {"string tag",
         kCredentials + "    url_ttl_seconds: !!str 90\n",
         {"invalid type: string, expected u64"}},
        {"float",
         "limits:\n  max_concurrent_connections: 1.5\n",
         {"limits.max_concurrent_connections: invalid type: floating point, expected usize"}},
        {"float tag",
         "limits:\n  max_concurrent_connections: !!float 1\n",
         {"invalid type: floating point"}},
        {"exponent",
         "limits:\n  max_concurrent_connections: 1e3\n",
         {"invalid type: floating point"}},
        {"infinity",
         "limits:\n  max_concurrent_connections: .inf\n",
         {"invalid type: floating point"}},
        {"underscores",
         "limits:\n  max_concurrent_connections: 1_000\n",
         {"invalid type: string, expected usize"}},
        {"binary",
         "limits:\n  max_concurrent_connections: 0b101\n",
         {"invalid type: string, expected usize"}},
        {"sexagesimal", "limits:\n  max_concurrent_connections: 1:30\n", {"invalid type: string"}},
        {"bad hex digit",
         "limits:\n  max_concurrent_connections: 0x1G\n",
         {"invalid type: string"}},
        {"bare 0x", "limits:\n  max_concurrent_connections: 0x\n", {"invalid type: string"}},
        {"signed hex", "limits:\n  max_concurrent_connections: -0x1\n", {"invalid type: string"}},
        {"word",
         "limits:\n  max_concurrent_connections: many\n",
         {"invalid type: string, expected usize"}},
        {"boolean",
         "limits:\n  max_concurrent_connections: true\n",
         {"invalid type: boolean, expected usize"}},
        {"tilde",
         "limits:\n  max_concurrent_connections: ~\n",
         {"invalid type: null, expected usize"}},
        {"sequence",
         "limits:\n  max_concurrent_connections: [1]\n",
         {"invalid type: sequence, expected usize"}},
        {"map",
         "limits:\n  max_concurrent_connections: {a: 1}\n",
         {"invalid type: map, expected usize"}},
        {"negative",
         "limits:\n  max_connections_per_ip: -1\n",
         {"limits.max_connections_per_ip: invalid value: integer, expected usize"}},
        {"negative http",
         "limits:\n  max_http_connections_per_ip: -1\n",
         {"limits.max_http_connections_per_ip: invalid value: integer, expected usize"}},
        {"u32 plus one",
         "limits:\n  inbound_messages_per_second: 4294967296\n",
         {"invalid value: integer, expected u32"}},
        {"u32 plus one in hex",
         "limits:\n  inbound_messages_per_second: 0x100000000\n",
         {"invalid value: integer, expected u32"}},
        {"u64 plus one",
         kCredentials + "    url_ttl_seconds: 18446744073709551616\n",
         {"invalid value: integer, expected u64"}},
        {"far past u64",
         "limits:\n  outbound_channel_capacity: 99999999999999999999999999\n",
         {"invalid value: integer, expected usize"}},
        // Text keys take scalars only.
        {"text as map",
         kCredentials + "    lang: {a: 1}\n",
         {"xfyun.rtasr.lang: invalid type: map, expected a string at line 6 column 11"}},
        {"text as sequence",
         kCredentials + "    endpoint: [a]\n",
         {"invalid type: sequence, expected a string"}},
        {"credential as sequence",
         "xfyun:\n  rtasr:\n    app_id: [a]\n",
         {"xfyun.rtasr.app_id: invalid type: sequence, expected a string"}},
        // The YAML itself.
        {"unclosed flow", "limits: [\n", {"at line"}},
        {"bad indentation", "limits:\n  a: 1\n b: 2\n", {"at line 3"}},
        {"undefined alias", "limits: *nowhere\n", {"at line 1"}},
        // yaml-cpp's own multi-document loader never returns on these.
        {"stray comma", ",", {"unexpected token at line 1 column 1"}},
        {"stray comma with content", ",8", {"unexpected token at line 1 column 1"}},
        {"stray bracket after a document", "limits:\n]\n", {"at line 2 column 1"}},
        {"stray brace after a marker", "---\n}\n", {"at line 2 column 1"}},
        // Aliases into known keys are looked at only as deep as the schema goes.
        {"section aliasing its parent",
         "xfyun: &x\n  rtasr: *x\n",
         {"xfyun.rtasr: missing field `app_id`"}},
        {"fan-out as a text value",
         "a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n"
         "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
         "e: &e [*d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e]\n" +
             kCredentials + "    lang: *f\n",
         {"xfyun.rtasr.lang: invalid type: sequence, expected a string"}},
        {"deep flow nesting",
         std::string(100000, '[') + std::string(100000, ']'),
         {"nesting too deep"}},
        {"deep block nesting",
         [] {
             // Builds "- - - ... x", 5000 levels of block sequences on one line; like the
             // 100000-bracket flow case it must be refused with a depth cause.
             std::string text;
             for (int i = 0; i < 5000; ++i) text += "- ";
             return text + "x\n";
         }(),
         {"nesting too deep"}},
        {"unclosed deep nesting", std::string(100000, '{'), {"line 1"}},
        // Bytes the YAML reader must never see.
        {"NUL",
         std::string("limits:\n  a: b\0c\n", 16),
         {"character not allowed in YAML at line 2 column 7"}},
        {"bell", "limits: \a\n", {"character not allowed in YAML at line 1 column 9"}},
        {"C1 control", "a: \xC2\x80\n", {"character not allowed in YAML at line 1 column 4"}},
        {"U+FFFE", "a: \xEF\xBF\xBE\n", {"character not allowed in YAML"}},
        {"invalid UTF-8", "limits:\n  a: \xC3\x28\n", {"invalid UTF-8 at line 2 column 6"}},
        {"overlong", "a: \xC0\xAF\n", {"invalid UTF-8 at line 1 column 4"}},
        {"surrogate", "a: \xED\xA0\x80\n", {"invalid UTF-8"}},
        {"past U+10FFFF", "a: \xF4\x90\x80\x80\n", {"invalid UTF-8"}},
        {"truncated at end", "a: \xE4\xB8", {"invalid UTF-8"}},
        {"UTF-16LE byte-order mark",
         std::string("\xFF\xFEl\0i\0", 6),
         {"invalid UTF-8 at line 1 column 1"}},
        {"UTF-16BE byte-order mark",
         std::string("\xFE\xFF\0l\0i", 6),
         {"invalid UTF-8 at line 1 column 1"}},
        {"UTF-16 without a mark", std::string("l\0i\0m\0", 6), {"character not allowed in YAML"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted text returns an empty cause, so each fragment below then reports itself
        // missing alongside parse_error's own failure.
        const std::string cause = parse_error(c.text);
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(cause.find(fragment), std::string::npos)
                << "cause: " << cause << "\nmissing: " << fragment;
        }
    }
}

// Whatever goes wrong near it, the cause never carries the secret or any piece of it.
TEST(ParseConfigText, CausesNeverQuoteTheSecret) {
    const std::string secret = "Zq7sEcReT";
    // Each case places the secret where a different error arises. They are a duplicate key, a map
    // key, a number or boolean field, an unknown or malformed escape, an unterminated quote, a
    // later syntax error, a following NUL or bad byte, an undefined alias, a %YAML version and a
    // tag handle. The oversized number exceeds the u32 maximum 4294967295, so its digits must not
    // be echoed either.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret twice", kCredentials + "    api_secret: " + secret + "\n"},
        {"secret as a map", "xfyun:\n  rtasr:\n    api_secret: {" + secret + ": 1}\n"},
        {"secret where a number goes", kCredentials + "    url_ttl_seconds: " + secret + "\n"},
        {"secret where a boolean goes", kCredentials + "    enabled: " + secret + "\n"},
        {"secret as an oversized number", "limits:\n  inbound_messages_per_second: 99999999999\n"},
        {"unknown escape in the secret",
         "xfyun:\n  rtasr:\n    api_secret: \"\\" + secret + "\"\n"},
        {"bad unicode escape in the secret",
         "xfyun:\n  rtasr:\n    api_secret: \"\\U" + secret.substr(0, 8) + "\"\n"},
        {"unterminated secret", "xfyun:\n  rtasr:\n    api_secret: \"" + secret + "\n"},
        {"syntax error after the secret",
         "xfyun:\n  rtasr:\n    api_secret: " + secret + "\n   bad: [\n"},
        {"secret then NUL", "xfyun:\n  rtasr:\n    api_secret: " + secret + std::string(1, '\0')},
        {"secret then bad UTF-8", "xfyun:\n  rtasr:\n    api_secret: " + secret + "\xFF\n"},
        {"secret as an anchor name", "xfyun:\n  rtasr:\n    api_secret: *" + secret + "\n"},
        {"secret as a YAML version", "%YAML " + secret + "\n---\nlimits:\n"},
        {"secret as a tag handle", "xfyun:\n  rtasr:\n    api_secret: !" + secret + "! x\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        const std::string cause = parse_error(text);
        // Both checks run on every cause: no four-character piece of the secret, and no copy of
        // the rejected oversized digits.
        EXPECT_EQ(cause.find(secret.substr(0, 4)), std::string::npos) << "cause: " << cause;
        EXPECT_EQ(cause.find("99999999999"), std::string::npos) << "cause: " << cause;
    }
}

}  // namespace
}  // namespace brimwick
