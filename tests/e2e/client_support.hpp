// Small helpers for tests that drive the relay with the project's client: picking a
// frame out of an event, describing an event in a failure message, and the Base64
// form the speech endpoint takes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/relay_client.hpp"
#include "protocol/frame.hpp"

namespace brimwick::e2e {

template <typename T>
const T* frame_as(const ClientEvent& event) {
    return event.kind == ClientEvent::Kind::Frame ? std::get_if<T>(&event.frame) : nullptr;
}

inline std::string describe(const ClientEvent& event) {
    using Kind = ClientEvent::Kind;
    switch (event.kind) {
        case Kind::Frame:
            if (auto* error = std::get_if<Error>(&event.frame)) return "error frame: " + error->message;
            return "frame #" + std::to_string(event.frame.index());
        case Kind::Undecodable: return "undecodable";
        case Kind::Text: return "text";
        case Kind::Closed: return "closed " + std::to_string(event.close_code) + " " + event.close_reason;
        case Kind::Ended: return "ended " + event.error;
        case Kind::TimedOut: return "timed out";
        case Kind::Failed: return "failed " + event.error;
    }
    return "?";
}

// 43 characters of unpadded URL-safe Base64.
inline std::string base64url(const Bytes32& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : bytes) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3f]);
        }
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3f]);
    return out;
}

}  // namespace brimwick::e2e
