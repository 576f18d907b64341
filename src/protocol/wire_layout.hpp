// How each frame body is laid out on the wire: its fields in wire order with their
// names, which fields a map body cannot leave out, and how short an array body may
// be. The encoder and the decoder both walk these tables, so they cannot disagree
// about a name or an order. Internal to the codec.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "protocol/frame.hpp"

namespace brimwick::wire {

template <typename Record, typename Member>
struct Field {
    std::string_view name;
    Member Record::*member;
};

// Specialised for every variant that has fields; fieldless variants are the empty
// records of the frame model and carry no layout.
template <typename Record>
struct Body;

template <>
struct Body<Join> {
    static constexpr auto fields = std::make_tuple(
        Field<Join, std::string>{"room_id", &Join::room_id}, Field<Join, Role>{"role", &Join::role},
        Field<Join, Bytes32>{"device_pubkey", &Join::device_pubkey},
        Field<Join, std::optional<Bytes32>>{"pairing_token_proof", &Join::pairing_token_proof},
        Field<Join, std::optional<Bytes32>>{"relay_admission", &Join::relay_admission},
        Field<Join, std::optional<Bytes32>>{"connection_salt", &Join::connection_salt},
        Field<Join, bool>{"supports_join_accepted", &Join::supports_join_accepted},
        Field<Join, AppJoinIntent>{"app_join_intent", &Join::app_join_intent});
    static constexpr uint32_t required = 0b111;
    // An array body may drop trailing fields only where the peers' own encoders do:
    // pairing_token_proof is always there (nil when absent) in the array form.
    static constexpr size_t array_minimum = 4;
};

template <>
struct Body<PeerJoined> {
    static constexpr auto fields = std::make_tuple(
        Field<PeerJoined, Role>{"role", &PeerJoined::role},
        Field<PeerJoined, Bytes32>{"device_pubkey", &PeerJoined::device_pubkey},
        Field<PeerJoined, std::optional<Bytes32>>{"pairing_token_proof",
                                                  &PeerJoined::pairing_token_proof},
        Field<PeerJoined, std::optional<Bytes32>>{"connection_salt", &PeerJoined::connection_salt});
    static constexpr uint32_t required = 0b11;
    static constexpr size_t array_minimum = 3;
};

template <>
struct Body<PeerLeft> {
    static constexpr auto fields = std::make_tuple(Field<PeerLeft, Role>{"role", &PeerLeft::role});
    static constexpr uint32_t required = 0b1;
    static constexpr size_t array_minimum = 1;
};

template <>
struct Body<Data> {
    static constexpr auto fields = std::make_tuple(
        Field<Data, std::string>{"room_id", &Data::room_id},
        Field<Data, Direction>{"direction", &Data::direction},
        Field<Data, uint64_t>{"seq", &Data::seq}, Field<Data, Bytes12>{"nonce", &Data::nonce},
        Field<Data, std::vector<uint8_t>>{"ciphertext", &Data::ciphertext});
    static constexpr uint32_t required = 0b11111;
    static constexpr size_t array_minimum = 5;
};

template <>
struct Body<Ack> {
    static constexpr auto fields =
        std::make_tuple(Field<Ack, std::string>{"room_id", &Ack::room_id},
                        Field<Ack, Direction>{"direction", &Ack::direction},
                        Field<Ack, uint64_t>{"seq", &Ack::seq});
    static constexpr uint32_t required = 0b111;
    static constexpr size_t array_minimum = 3;
};

template <>
struct Body<Error> {
    static constexpr auto fields =
        std::make_tuple(Field<Error, std::string>{"message", &Error::message},
                        Field<Error, std::optional<ErrorCode>>{"code", &Error::code});
    static constexpr uint32_t required = 0b1;
    static constexpr size_t array_minimum = 1;
};

// Variants without fields travel as their bare name.
template <typename Record>
inline constexpr bool has_body = !std::is_empty_v<Record>;

template <typename Record>
inline constexpr size_t field_count = std::tuple_size_v<decltype(Body<Record>::fields)>;

template <typename Record>
inline constexpr auto field_names = std::apply(
    [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{field.name...};
    },
    Body<Record>::fields);

// Wire names of each enumeration, indexed by value.
template <typename Enum>
constexpr const auto& names_of() {
    if constexpr (std::is_same_v<Enum, Role>)
        return kRoleNames;
    else if constexpr (std::is_same_v<Enum, Direction>)
        return kDirectionNames;
    else if constexpr (std::is_same_v<Enum, AppJoinIntent>)
        return kAppJoinIntentNames;
    else if constexpr (std::is_same_v<Enum, ErrorCode>)
        return kErrorCodeNames;
}

// MessagePack markers used by both directions.
namespace marker {
inline constexpr uint8_t kFixmap = 0x80;
inline constexpr uint8_t kFixarray = 0x90;
inline constexpr uint8_t kFixstr = 0xa0;
inline constexpr uint8_t kNil = 0xc0;
inline constexpr uint8_t kNeverUsed = 0xc1;
inline constexpr uint8_t kFalse = 0xc2;
inline constexpr uint8_t kTrue = 0xc3;
inline constexpr uint8_t kBin8 = 0xc4;
inline constexpr uint8_t kBin16 = 0xc5;
inline constexpr uint8_t kBin32 = 0xc6;
inline constexpr uint8_t kExt8 = 0xc7;
inline constexpr uint8_t kExt16 = 0xc8;
inline constexpr uint8_t kExt32 = 0xc9;
inline constexpr uint8_t kFloat32 = 0xca;
inline constexpr uint8_t kFloat64 = 0xcb;
inline constexpr uint8_t kUint8 = 0xcc;
inline constexpr uint8_t kUint16 = 0xcd;
inline constexpr uint8_t kUint32 = 0xce;
inline constexpr uint8_t kUint64 = 0xcf;
inline constexpr uint8_t kInt8 = 0xd0;
inline constexpr uint8_t kInt16 = 0xd1;
inline constexpr uint8_t kInt32 = 0xd2;
inline constexpr uint8_t kInt64 = 0xd3;
inline constexpr uint8_t kFixext1 = 0xd4;
inline constexpr uint8_t kFixext2 = 0xd5;
inline constexpr uint8_t kFixext4 = 0xd6;
inline constexpr uint8_t kFixext8 = 0xd7;
inline constexpr uint8_t kFixext16 = 0xd8;
inline constexpr uint8_t kStr8 = 0xd9;
inline constexpr uint8_t kStr16 = 0xda;
inline constexpr uint8_t kStr32 = 0xdb;
inline constexpr uint8_t kArray16 = 0xdc;
inline constexpr uint8_t kArray32 = 0xdd;
inline constexpr uint8_t kMap16 = 0xde;
inline constexpr uint8_t kMap32 = 0xdf;
inline constexpr uint8_t kNegativeFixint = 0xe0;
}  // namespace marker

}  // namespace brimwick::wire
