// Signing vectors were computed outside this code base, with Python 3's hmac,
// hashlib.sha1, base64.b64encode and urllib.parse.quote(safe="-._~"); the inputs
// that produced each one are written next to it.
#include "speech/rtasr_signing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brimwick {
namespace {

XfyunRtasrConfig plain_config() {
    XfyunRtasrConfig c;
    c.enabled = true;
    c.app_id = "app01";
    c.api_key = "akid-123";
    c.api_secret = "s3cr3t";
    c.endpoint = "wss://rtasr.example.test/ast/communicate/v1";
    return c;  // audio_encode, lang, recognized_language, samplerate at their defaults
}

struct SigningVector {
    const char* name;
    XfyunRtasrConfig config;
    uint64_t signing_time;
    const char* base;
    const char* signature;
    const char* url;
};

std::vector<SigningVector> signing_vectors() {
    XfyunRtasrConfig odd;
    odd.app_id = "\xC3\xBC~_:";  // "ü~_:"
    odd.api_key = "key with space+plus/slash";
    odd.api_secret = "";  // an empty key is a valid HMAC key
    odd.endpoint = "wss://rtasr.example.test/ast/communicate/v1?x=1";
    odd.audio_encode = "a=b&c";
    odd.lang = "en us";
    odd.recognized_language = "\xE4\xB8\xAD\xE6\x96\x87";  // "中文"
    odd.samplerate = "8k";

    XfyunRtasrConfig leap;
    leap.app_id = "A";
    leap.api_key = "K";
    leap.api_secret = "\xC3\xA9\xC3\xA9 secret";  // "éé secret": the key is its UTF-8 bytes
    leap.endpoint = "wss://h/p";

    return {
        {"plain", plain_config(), 1700000000,
         "accessKeyId=akid-123&appId=app01&audio_encode=pcm_s16le&lang=autodialect"
         "&recognized_language=cn&samplerate=16000&utc=2023-11-14T22%3A13%3A20%2B0000",
         "m0ALpfEXhPO5zYNWBsq+oOU/UpM=",
         "wss://rtasr.example.test/ast/communicate/v1?accessKeyId=akid-123&appId=app01"
         "&audio_encode=pcm_s16le&lang=autodialect&recognized_language=cn&samplerate=16000"
         "&utc=2023-11-14T22%3A13%3A20%2B0000&signature=m0ALpfEXhPO5zYNWBsq%2BoOU%2FUpM%3D"},
        {"odd_values_empty_secret_endpoint_with_query", odd, 0,
         "accessKeyId=key%20with%20space%2Bplus%2Fslash&appId=%C3%BC~_%3A&audio_encode=a%3Db%26c"
         "&lang=en%20us&recognized_language=%E4%B8%AD%E6%96%87&samplerate=8k"
         "&utc=1970-01-01T00%3A00%3A00%2B0000",
         "nB87hgEOC/t3ys+kfQijjCiMtiM=",
         "wss://rtasr.example.test/ast/communicate/v1?x=1&accessKeyId=key%20with%20space%2Bplus"
         "%2Fslash&appId=%C3%BC~_%3A&audio_encode=a%3Db%26c&lang=en%20us&recognized_language="
         "%E4%B8%AD%E6%96%87&samplerate=8k&utc=1970-01-01T00%3A00%3A00%2B0000"
         "&signature=nB87hgEOC%2Ft3ys%2BkfQijjCiMtiM%3D"},
        {"leap_day_non_ascii_secret", leap, 1709251199,
         "accessKeyId=K&appId=A&audio_encode=pcm_s16le&lang=autodialect&recognized_language=cn"
         "&samplerate=16000&utc=2024-02-29T23%3A59%3A59%2B0000",
         "IiWv+W1wq1FP/ZSInQlKUcv+zHQ=",
         "wss://h/p?accessKeyId=K&appId=A&audio_encode=pcm_s16le&lang=autodialect"
         "&recognized_language=cn&samplerate=16000&utc=2024-02-29T23%3A59%3A59%2B0000"
         "&signature=IiWv%2BW1wq1FP%2FZSInQlKUcv%2BzHQ%3D"},
    };
}

TEST(RtasrSigning, MatchesIndependentlyComputedVectors) {
    for (const auto& v : signing_vectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(rtasr_base_string(v.config, v.signing_time), v.base);
        EXPECT_EQ(hmac_sha1_base64(v.config.api_secret, v.base), v.signature);
        const RtasrUrlResponse r = sign_rtasr_url(v.config, v.signing_time);
        EXPECT_EQ(r.url, v.url);
        EXPECT_EQ(r.expires_at, v.signing_time + v.config.url_ttl_seconds);
        EXPECT_EQ(r.max_duration_seconds, v.config.max_duration_seconds);
    }
}

TEST(RtasrSigning, HmacMatchesPublishedVectors) {
    // The RFC 2104 example widely published for HMAC-SHA1, and the same with an empty key.
    EXPECT_EQ(hmac_sha1_base64("key", "The quick brown fox jumps over the lazy dog"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
    EXPECT_EQ(hmac_sha1_base64("", "The quick brown fox jumps over the lazy dog"),
              "K6f3B61fGHxBLeMQZYPDER1mjeg=");
}

TEST(RtasrSigning, UrlLayout) {
    const XfyunRtasrConfig c = plain_config();
    const std::string url = sign_rtasr_url(c, 1700000000).url;
    const std::string base = rtasr_base_string(c, 1700000000);

    // endpoint, separator, the base string byte for byte, then the signature last.
    ASSERT_EQ(url.rfind(c.endpoint + "?" + base + "&signature=", 0), 0u) << url;
    const std::string encoded_sig = url.substr(c.endpoint.size() + 1 + base.size() + 11);
    EXPECT_EQ(encoded_sig, percent_encode(hmac_sha1_base64(c.api_secret, base)));
    EXPECT_TRUE(url.ends_with("%3D"));

    // No secret in the URL, and nothing beyond the eight parameters.
    EXPECT_EQ(url.find(c.api_secret), std::string::npos);
    size_t ampersands = 0;
    for (char ch : url) ampersands += ch == '&';
    EXPECT_EQ(ampersands, 7u);
}

TEST(RtasrSigning, SeparatorFollowsAnyQuestionMarkInTheEndpoint) {
    struct Case {
        const char* endpoint;
        char separator;
    } cases[] = {
        {"wss://h/ast/communicate/v1", '?'},
        {"wss://h/ast/communicate/v1?x=1", '&'},
        {"wss://h/ast/communicate/v1?", '&'},   // an empty query part is still a query part
        {"wss://h/a?b/c", '&'},                 // "?" anywhere, not only near the end
        {"", '?'},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.endpoint);
        XfyunRtasrConfig c = plain_config();
        c.endpoint = tc.endpoint;
        const std::string url = sign_rtasr_url(c, 0).url;
        // The endpoint is kept verbatim, not re-encoded.
        ASSERT_EQ(url.rfind(c.endpoint, 0), 0u);
        EXPECT_EQ(url[c.endpoint.size()], tc.separator);
        EXPECT_EQ(url.substr(c.endpoint.size() + 1, 12), "accessKeyId=");
    }
}

TEST(RtasrSigning, SameSecondSameUrlAndExpiryArithmetic) {
    XfyunRtasrConfig c = plain_config();
    c.url_ttl_seconds = 90;
    c.max_duration_seconds = 7;
    EXPECT_EQ(sign_rtasr_url(c, 1700000000), sign_rtasr_url(c, 1700000000));
    EXPECT_NE(sign_rtasr_url(c, 1700000000).url, sign_rtasr_url(c, 1700000001).url);

    const auto r = sign_rtasr_url(c, 1700000000);
    EXPECT_EQ(r.expires_at - 1700000000, 90u);
    EXPECT_EQ(r.max_duration_seconds, 7u);

    // The TTL is unchecked configuration: a huge one saturates instead of wrapping
    // into an expiry in the past.
    c.url_ttl_seconds = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(sign_rtasr_url(c, 5).expires_at, std::numeric_limits<uint64_t>::max());
}

TEST(RtasrSigning, SamplerateIsSentAsConfiguredText) {
    for (const char* rate : {"16000", "016000", "sixteen k", ""}) {
        SCOPED_TRACE(rate);
        XfyunRtasrConfig c = plain_config();
        c.samplerate = rate;
        EXPECT_NE(sign_rtasr_url(c, 0).url.find("&samplerate=" + percent_encode(rate) + "&utc="),
                  std::string::npos);
    }
}

TEST(PercentEncode, Table) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"+", "%2B"},
        {"/", "%2F"},
        {"=", "%3D"},
        {":", "%3A"},
        {"?&#%", "%3F%26%23%25"},
        {"*'()!", "%2A%27%28%29%21"},
        {"\xC3\xA9", "%C3%A9"},               // every byte of a non-ASCII character
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},  // uppercase hex, raw bytes too
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(percent_encode(tc.in), tc.out);
    }
}

TEST(RtasrUtcText, Table) {
    // Expected texts from Python's datetime, shifted by whole 400-year cycles for the
    // years it cannot represent.
    struct Case {
        uint64_t t;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00+0000"},
        {86399, "1970-01-01T23:59:59+0000"},
        {86400, "1970-01-02T00:00:00+0000"},
        {1709251199, "2024-02-29T23:59:59+0000"},   // leap day
        {4107542400, "2100-03-01T00:00:00+0000"},   // 2100 is not a leap year
        {253402300799, "9999-12-31T23:59:59+0000"},
        {253402300800, "10000-01-01T00:00:00+0000"},  // the year grows past four digits
        {std::numeric_limits<uint64_t>::max(), "584554051223-11-09T07:00:15+0000"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.t);
        EXPECT_EQ(rtasr_utc_text(tc.t), tc.text);
    }
}

TEST(RtasrSigning, FarFutureTimeSignsWithoutFailing) {
    const auto max = std::numeric_limits<uint64_t>::max();
    const auto r = sign_rtasr_url(plain_config(), max);
    EXPECT_NE(r.url.find("&utc=584554051223-11-09T07%3A00%3A15%2B0000&signature="),
              std::string::npos);
    EXPECT_EQ(r.expires_at, max);
}

}  // namespace
}  // namespace brimwick
