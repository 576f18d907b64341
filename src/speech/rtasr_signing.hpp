// Builds the signed URL with which a client opens its own speech-recognition socket.
// The API secret only keys the HMAC here: it never appears in the URL, in a result
// or in any text this module produces. Pure computation: no state, no I/O, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace brimwick {

struct RtasrUrlResponse {
    std::string url;
    uint64_t expires_at = 0;  // seconds since the Unix epoch
    uint64_t max_duration_seconds = 0;
    bool operator==(const RtasrUrlResponse&) const = default;
};

// Signs the URL for the speech service at `signing_time` (whole seconds since the
// Unix epoch). Every setting is used as configured; nothing is validated, so this
// cannot fail on any configuration.
RtasrUrlResponse sign_rtasr_url(const XfyunRtasrConfig& config, uint64_t signing_time);

// Every byte other than an ASCII letter, digit, "-", ".", "_" or "~" becomes "%XX"
// with uppercase hex digits.
std::string percent_encode(std::string_view text);

// The service's timestamp form: "YYYY-MM-DDTHH:MM:SS+0000" in UTC, proleptic
// Gregorian, the year padded to at least four digits (longer years are written whole).
std::string rtasr_utc_text(uint64_t seconds_since_epoch);

// The signed part of the query: the seven parameters, encoded, in their fixed order.
std::string rtasr_base_string(const XfyunRtasrConfig& config, uint64_t signing_time);

// Standard padded Base64 of HMAC-SHA1(key, message): always 28 characters.
std::string hmac_sha1_base64(std::string_view key, std::string_view message);

}  // namespace brimwick
