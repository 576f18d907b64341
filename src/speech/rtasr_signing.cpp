#include "speech/rtasr_signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace brimwick {
namespace {

// Keys of the signed parameters, in the order the service expects them. This order
// is also their ASCII order, so it is fixed here rather than sorted at run time.
constexpr std::string_view kKeyAccessKeyId = "accessKeyId";
constexpr std::string_view kKeyAppId = "appId";
constexpr std::string_view kKeyAudioEncode = "audio_encode";
constexpr std::string_view kKeyLang = "lang";
constexpr std::string_view kKeyRecognizedLanguage = "recognized_language";
constexpr std::string_view kKeySamplerate = "samplerate";
constexpr std::string_view kKeyUtc = "utc";
constexpr std::string_view kKeySignature = "signature";

constexpr std::string_view kUtcSuffix = "+0000";
constexpr uint64_t kSecondsPerDay = 86400;

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

struct CivilDate {
    uint64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days,
// restricted to non-negative days so it stays in unsigned arithmetic). Unlike gmtime
// it has no range limit: the largest 64-bit time still gives a correct date.
CivilDate civil_from_days(uint64_t days) {
    const uint64_t z = days + 719468;  // shift the epoch to 0000-03-01
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;                                   // [0, 146096]
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
    const uint64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

void append_param(std::string& out, std::string_view key, std::string_view value) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += percent_encode(value);
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string rtasr_utc_text(uint64_t seconds_since_epoch) {
    const CivilDate date = civil_from_days(seconds_since_epoch / kSecondsPerDay);
    const uint64_t in_day = seconds_since_epoch % kSecondsPerDay;
    const auto hour = static_cast<unsigned>(in_day / 3600);
    const auto minute = static_cast<unsigned>(in_day / 60 % 60);
    const auto second = static_cast<unsigned>(in_day % 60);

    // Longest form: a 12-digit year plus "-MM-DDTHH:MM:SS" plus the NUL.
    std::array<char, 48> buf{};
    const int n = std::snprintf(buf.data(), buf.size(), "%04llu-%02u-%02uT%02u:%02u:%02u",
                                static_cast<unsigned long long>(date.year), date.month, date.day,
                                hour, minute, second);
    std::string out(buf.data(), static_cast<size_t>(n));
    out += kUtcSuffix;
    return out;
}

std::string rtasr_base_string(const XfyunRtasrConfig& config, uint64_t signing_time) {
    // The keys are all unreserved characters, so encoding them would change nothing;
    // the query string below is therefore byte for byte this text plus the signature.
    std::string base;
    append_param(base, kKeyAccessKeyId, config.api_key);
    append_param(base, kKeyAppId, config.app_id);
    append_param(base, kKeyAudioEncode, config.audio_encode);
    append_param(base, kKeyLang, config.lang);
    append_param(base, kKeyRecognizedLanguage, config.recognized_language);
    append_param(base, kKeySamplerate, config.samplerate);
    append_param(base, kKeyUtc, rtasr_utc_text(signing_time));
    return base;
}

std::string hmac_sha1_base64(std::string_view key, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    // A key longer than INT_MAX bytes cannot come from a configuration file that
    // was read into memory whole; HMAC() failing otherwise means OpenSSL itself is
    // broken (no SHA-1, no memory). Neither is a property of a request, so it ends
    // the process rather than handing out an unsigned URL.
    if (key.size() > static_cast<size_t>(INT_MAX) ||
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &digest_len) == nullptr) {
        std::abort();
    }
    // 4 * ceil(20 / 3) = 28 characters, plus the NUL EVP_EncodeBlock writes.
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_len));
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

RtasrUrlResponse sign_rtasr_url(const XfyunRtasrConfig& config, uint64_t signing_time) {
    std::string query = rtasr_base_string(config, signing_time);
    const std::string signature = hmac_sha1_base64(config.api_secret, query);
    append_param(query, kKeySignature, signature);

    // An endpoint that already carries a query part gets ours appended to it.
    const char separator = config.endpoint.find('?') == std::string::npos ? '?' : '&';
    std::string url;
    url.reserve(config.endpoint.size() + 1 + query.size());
    url += config.endpoint;
    url += separator;
    url += query;

    // The TTL is not range-checked when the configuration is read; saturate rather
    // than wrap, so an absurd TTL never yields an expiry in the past.
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t expires_at =
        config.url_ttl_seconds > max - signing_time ? max : signing_time + config.url_ttl_seconds;

    return RtasrUrlResponse{
        .url = std::move(url),
        .expires_at = expires_at,
        .max_duration_seconds = config.max_duration_seconds,
    };
}

}  // namespace brimwick
