// Placeholder until the speech-URL rate limiter lands: default-constructible.
#pragma once

namespace brimwick {

class RtasrRateLimiter {};

}  // namespace brimwick
