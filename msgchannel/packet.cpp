#include "msgchannel/packet.h"

#include <climits>

namespace vumo::msgchannel {
namespace {

// Wire types of the proto3 binary encoding.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kStartGroup = 3;
constexpr uint32_t kEndGroup = 4;
constexpr uint32_t kFixed32 = 5;

constexpr uint32_t Tag(uint32_t field, uint32_t wireType) { return field << 3 | wireType; }
constexpr uint32_t kTypeNameTag = Tag(1, kLengthDelimited);
constexpr uint32_t kNonceTag = Tag(2, kVarint);
constexpr uint32_t kDataTag = Tag(3, kLengthDelimited);
constexpr uint32_t kResponseNonceTag = Tag(4, kVarint);

// How deeply unknown groups may nest, as protobuf's own parser allows.
constexpr int kMaxGroupDepth = 100;

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// An int32 field is written as the varint of its sign-extended 64-bit value.
uint64_t Int32Wire(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

const Error& ErrInvalidWire() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data");
  return e;
}
const Error& ErrInvalidUtf8() {
  static const Error e = Error::New("proto: field PacketBase.typeName contains invalid UTF-8");
  return e;
}

// Reads the proto3 wire format from a byte range with the limits of protobuf's parser.
class WireReader {
 public:
  explicit WireReader(std::string_view in)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {}

  bool AtEnd() const { return p_ == end_; }

  // A varint of up to `maxBytes` bytes; bits beyond 64 are dropped, as protobuf does.
  bool Varint(uint64_t& v, int maxBytes = 10) {
    v = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      if (i < 10) v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  // A tag: at most 5 bytes, truncated to 32 bits.
  bool Tag(uint32_t& tag) {
    uint64_t v;
    if (!Varint(v, 5)) return false;
    tag = static_cast<uint32_t>(v);
    return true;
  }

  // A length prefix and the bytes it announces.
  bool LengthDelimited(std::string_view& out) {
    uint64_t n;
    const uint8_t* start = p_;
    if (!Varint(n, 5)) return false;
    if (p_ - start == 5 && start[4] >= 8) return false;  // 2 GiB or more
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  bool Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // Skips the value of a field that the envelope does not know. For a group, reads up to
  // its matching end tag.
  bool SkipField(uint32_t tag, int depth) {
    if (tag >> 3 == 0) return false;
    uint64_t v;
    std::string_view s;
    switch (tag & 7) {
      case kVarint:
        return Varint(v);
      case kFixed64:
        return Skip(8);
      case kLengthDelimited:
        return LengthDelimited(s);
      case kFixed32:
        return Skip(4);
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return false;
        while (!AtEnd()) {
          uint32_t inner;
          if (!Tag(inner) || inner == 0) return false;
          if ((inner & 7) == kEndGroup) return inner == tag + 1;
          if (!SkipField(inner, depth + 1)) return false;
        }
        return false;
      }
      default:
        return false;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += n + 1;
  }
  return true;
}

Result<size_t> EncodedSize(const PacketBase& p) {
  if (!ValidUtf8(p.TypeName)) return ErrInvalidUtf8();
  size_t n = 0;
  if (!p.TypeName.empty()) n += 1 + VarintSize(p.TypeName.size()) + p.TypeName.size();
  if (p.Nonce != 0) n += 1 + VarintSize(Int32Wire(p.Nonce));
  if (!p.Data.empty()) n += 1 + VarintSize(p.Data.size()) + p.Data.size();
  if (p.ResponseNonce != 0) n += 1 + VarintSize(Int32Wire(p.ResponseNonce));
  if (n > static_cast<size_t>(INT_MAX)) {
    return Errorf("proto: message PacketBase of {} bytes is too large", n);
  }
  return n;
}

void AppendPacketBase(const PacketBase& p, std::string& out) {
  if (!p.TypeName.empty()) {
    out.push_back(static_cast<char>(kTypeNameTag));
    AppendVarint(out, p.TypeName.size());
    out.append(p.TypeName);
  }
  if (p.Nonce != 0) {
    out.push_back(static_cast<char>(kNonceTag));
    AppendVarint(out, Int32Wire(p.Nonce));
  }
  if (!p.Data.empty()) {
    out.push_back(static_cast<char>(kDataTag));
    AppendVarint(out, p.Data.size());
    out.append(p.Data);
  }
  if (p.ResponseNonce != 0) {
    out.push_back(static_cast<char>(kResponseNonceTag));
    AppendVarint(out, Int32Wire(p.ResponseNonce));
  }
}

Result<std::string> EncodePacketBase(const PacketBase& p) {
  auto size = EncodedSize(p);
  if (!size.ok()) return size.error();
  std::string out;
  out.reserve(*size);
  AppendPacketBase(p, out);
  return out;
}

Result<PacketBase> DecodePacketBase(std::string_view bytes) {
  PacketBase p;
  WireReader in(bytes);
  while (!in.AtEnd()) {
    uint32_t tag;
    if (!in.Tag(tag)) return ErrInvalidWire();
    std::string_view s;
    uint64_t v;
    switch (tag) {
      case kTypeNameTag:
        if (!in.LengthDelimited(s)) return ErrInvalidWire();
        if (!ValidUtf8(s)) return ErrInvalidUtf8();
        p.TypeName.assign(s);
        break;
      case kNonceTag:
        if (!in.Varint(v)) return ErrInvalidWire();
        p.Nonce = static_cast<int32_t>(v);
        break;
      case kDataTag:
        if (!in.LengthDelimited(s)) return ErrInvalidWire();
        p.Data.assign(s);
        break;
      case kResponseNonceTag:
        if (!in.Varint(v)) return ErrInvalidWire();
        p.ResponseNonce = static_cast<int32_t>(v);
        break;
      default:
        // A zero tag or a stray end-group ends a message early, which at the top level
        // is malformed; anything else is a field this envelope does not know.
        if (tag == 0 || (tag & 7) == kEndGroup) return ErrInvalidWire();
        if (!in.SkipField(tag, 0)) return ErrInvalidWire();
    }
  }
  return p;
}

}  // namespace vumo::msgchannel
