// PacketBase: the envelope every message travels in, and its proto3 encoding.
//
// On the wire the envelope is the message `PacketBase` of packets/message_common.proto.
// In memory it is this plain record; EncodePacketBase and DecodePacketBase produce and
// read exactly the standard proto3 encoding (defaults omitted, fields in number order,
// unknown fields skipped, typeName checked as UTF-8), without building a generated message
// for every frame. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::msgchannel {

// The largest payload a frame may announce (64 MiB); a larger one ends the connection.
inline constexpr uint32_t kMaxPacketSize = 67108864;

struct PacketBase {
  std::string TypeName;       // fully qualified protobuf name of the carried message
  int32_t Nonce = 0;          // the sender's number for this packet
  std::string Data;           // proto3 encoding of the carried message
  int32_t ResponseNonce = 0;  // > 0 marks a reply to the packet with that nonce

  friend bool operator==(const PacketBase&, const PacketBase&) = default;
};

// The length of the envelope's encoding, or an error when it cannot be encoded (typeName
// not UTF-8, or larger than a protobuf message may be).
Result<size_t> EncodedSize(const PacketBase& p);

// Appends the encoding of `p` (exactly EncodedSize bytes) to `out`. `p` must have been
// accepted by EncodedSize.
void AppendPacketBase(const PacketBase& p, std::string& out);

// The proto3 encoding of the envelope.
Result<std::string> EncodePacketBase(const PacketBase& p);

// Decodes one envelope; fails on anything that is not a valid proto3 PacketBase encoding.
Result<PacketBase> DecodePacketBase(std::string_view bytes);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), the rule protobuf applies to proto3 string fields.
bool ValidUtf8(std::string_view s);

}  // namespace vumo::msgchannel
