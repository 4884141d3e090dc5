/*
 * Compares the envelope codec with protobuf's generated PacketBase, and drives FrameReader and
 * WriteFull with scripted sources and sinks. The codec tests run the same input through both
 * implementations and compare bytes, acceptance and field values, so the generated code decides
 * what is right. The reader tests need no socket: a ChunkSource or a lambda plays the connection,
 * and the payloads, fault reasons and error texts are checked against fixed expectations.
 */
#include "msgchannel/packet.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msgchannel/frame.h"
#include "msgchannel/packets/message_common.pb.h"
#include "msgchannel/test_support.h"

namespace vumo::msgchannel {
namespace {

using namespace std::string_literals;
using testing::Hex;

// Gives the reference bytes by passing the same four values through the generated message and its
// serializer.
std::string GeneratedEncoding(const PacketBase& p) {
  ::PacketBase g;
  g.set_typename_(p.TypeName);
  g.set_nonce(p.Nonce);
  g.set_data(p.Data);
  g.set_responsenonce(p.ResponseNonce);
  return g.SerializeAsString();
}

TEST(PacketBaseTest, EncodingIsTheStandardOne) {
  // The sizes cross varint boundaries: 300 bytes of data need a two-byte length, 70000 a
  // three-byte one, and nonce 2147483647 takes five bytes. The smallest int32 is written as a
  // subtraction because 2147483648 does not fit an int before the minus sign is applied.
  const PacketBase cases[] = {
      {},
      {"HeartBeat", 1, "", 0},
      {"vumo.RunEvent", 2147483647, "\x0a\x03run"s, 5},
      {"", -1, "", -2147483647 - 1},  // negative int32s take ten bytes
      {"t\xc3\xa9st", 0, std::string(300, 'x'), 0},
      {"x", 0, std::string(70000, '\0'), 1},
  };
  for (const auto& p : cases) {
    auto enc = EncodePacketBase(p);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(Hex(*enc), Hex(GeneratedEncoding(p))) << p.TypeName;
    EXPECT_EQ(EncodedSize(p).value(), enc->size());
    auto back = DecodePacketBase(*enc);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
  }
  // Fixed bytes that do not depend on the generated code: 0A is field 1 with wire type 2 (1 << 3 |
  // 2), 09 the length of the name, then its nine letters, and 10 01 is field 2 as a varint of 1.
  EXPECT_EQ(Hex(EncodePacketBase({"HeartBeat", 1, "", 0}).value()),
            "0A 09 48 65 61 72 74 42 65 61 74 10 01");
  EXPECT_FALSE(EncodePacketBase({"bad\xff", 1, "", 0}).ok());
}

// The decoder must accept and reject exactly what protobuf's generated parser does.
TEST(PacketBaseTest, DecodingAgreesWithTheGeneratedParser) {
  // The s suffix keeps embedded zero bytes, and some literals are split because a hex escape would
  // otherwise swallow a following A, B or a as a further digit. In the mismatched group, 2B opens
  // field 5 and needs 2C to close it, but 34 closes field 6. In the 2 GiB case the fifth length
  // byte, 08, is shifted by 28 bits and gives 2^31.
  const std::string cases[] = {
      ""s,
      "\x0a\x01T\x10\x05\x1a\x02hi\x20\x07"s,
      "\x20\x07\x1a\x02hi\x10\x05\x0a\x01T"s,  // any field order
      "\x0a\x01"
      "A\x0a\x01"
      "B\x10\x01\x10\x02"s,                                 // the last occurrence wins
      "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,      // ten-byte varint: -1
      "\x10\xff\xff\xff\xff\x0f"s,                          // 0xffffffff truncated to -1
      "\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"s,      // bits beyond 64 dropped
      "\x10\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s,  // eleven bytes: invalid
      "\x10"s,                                              // truncated varint
      "\x0a\x05"
      "abc"s,                                   // length past the end
      "\x0a\x01\xff"s,                          // typeName not UTF-8
      "\x0a\x03\xed\xa0\x80"s,                  // a surrogate
      "\x0a\x02\xc0\x80"s,                      // an overlong form
      "\x1a\x01\xff"s,                          // bytes need not be UTF-8
      "\x08\x01"s,                              // field 1 as a varint: unknown
      "\x15\x01\x02\x03\x04\x0a\x01X"s,         // unknown fixed32 (field 2)
      "\x29\x01\x02\x03\x04\x05\x06\x07\x08"s,  // unknown fixed64
      "\x29\x01\x02"s,                          // truncated fixed64
      "\x2a\x02zz\x10\x03"s,                    // unknown length-delimited
      "\x2b\x08\x01\x2c\x10\x03"s,              // unknown group
      "\x2b\x08\x01\x34"s,                      // group closed by another field
      "\x2b\x08\x01"s,                          // unterminated group
      "\x2c"s,                                  // stray end-group
      "\x00"s,                                  // tag 0
      "\x07\x01"s,                              // field 0
      "\x0e"s,                                  // wire type 6
      "\x0f"s,                                  // wire type 7
      "\x90\x00\x05"s,                          // non-minimal tag for field 2
      "\x90\x80\x80\x80\x00\x05"s,              // five-byte tag
      "\x90\x80\x80\x80\x80\x00\x05"s,          // six-byte tag: invalid
      "\x0a\x80\x80\x80\x80\x08"s,              // length of 2 GiB
      "\xf8\xff\xff\xff\x0f\x01"s,              // the largest field number
  };
  google::protobuf::LogSilencer quiet;  // the generated parser logs invalid UTF-8
  for (const auto& in : cases) {
    ::PacketBase g;
    bool want = g.ParseFromString(in);
    auto got = DecodePacketBase(in);
    // Agreement has to hold before the fields are looked at; when both parsers refuse the input
    // there is no decoded value to compare.
    ASSERT_EQ(got.ok(), want) << Hex(in);
    if (!want) continue;
    EXPECT_EQ(got->TypeName, g.typename_()) << Hex(in);
    EXPECT_EQ(got->Nonce, g.nonce()) << Hex(in);
    EXPECT_EQ(got->Data, g.data()) << Hex(in);
    EXPECT_EQ(got->ResponseNonce, g.responsenonce()) << Hex(in);
  }
  // 101 opening tags followed by 101 matching closing tags, 202 bytes in all. Taking 200 bytes
  // from offset 1 drops the first opening and the last closing tag, which leaves 100 balanced
  // groups. SkipField enters the first group at depth 0 and the 100th at depth 99, but refuses the
  // 101st at depth 100, so the pair sits on both sides of the limit.
  std::string nested;
  for (int i = 0; i < 101; ++i) nested += "\x2b";
  for (int i = 0; i < 101; ++i) nested += "\x2c";
  for (const auto& in : {nested, nested.substr(1, 200)}) {
    ::PacketBase g;
    EXPECT_EQ(DecodePacketBase(in).ok(), g.ParseFromString(in)) << in.size();
  }
}

// A byte source over a fixed string that hands out at most `step` bytes per read and
// counts what was taken.
struct ChunkSource {
  std::string data;
  size_t step = 1 << 20;
  size_t pos = 0;
  // The returned function captures this, so the ChunkSource must stay in place and outlive the
  // reader that uses it. Once data is used up it returns 0, which stands for the end of the
  // stream.
  ByteSource Fn() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min({n, step, data.size() - pos});
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    };
  }
};

std::string Frame(const std::string& payload) {
  std::string f;
  AppendFrameHeader(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

TEST(FrameReaderTest, AssemblesFramesFromAnySegmentation) {
  std::string hb = EncodePacketBase({"HeartBeat", 1, "", 0}).value();
  std::string big = EncodePacketBase({"TestData", 2, std::string(5000, 'd'), 0}).value();
  // Steps of 1 and 3 cut through the four-byte headers, while 1 << 20 lets one read span several
  // frames. The large envelope is 5015 bytes, well above the 1024 given to the reader, so it also
  // covers a payload bigger than that size.
  for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    ChunkSource src{Frame("") + Frame(hb) + Frame("") + Frame(big) + Frame(hb)};
    src.step = step;
    FrameReader reader(src.Fn(), 1024);
    // Payloads are copied into strings because the string_view that Next fills does not own its
    // bytes.
    std::vector<std::string> got;
    std::string_view payload;
    FrameFault fault;
    while (reader.Next(payload, fault)) got.emplace_back(payload);
    ASSERT_EQ(got.size(), 5u) << step;
    EXPECT_EQ(got[0], "");
    EXPECT_EQ(got[1], hb);
    EXPECT_EQ(got[2], "");
    EXPECT_EQ(got[3], big);
    EXPECT_EQ(got[4], hb);
    // The stream ends exactly between two frames, so the end counts as the peer closing and not as
    // a truncated read.
    EXPECT_EQ(fault.reason, "remote_closed");
    EXPECT_EQ(fault.error, ErrEOF());
  }
}

TEST(FrameReaderTest, FatalConditionsCarryTheirReasons) {
  std::string hb = EncodePacketBase({"HeartBeat", 1, "", 0}).value();
  // The heartbeat envelope is 13 bytes long, so these four bytes announce 13 bytes of payload.
  std::string header13 = Frame(hb).substr(0, 4);
  struct Case {
    std::string stream;
    std::string reason;
    std::string error;
  };
  // Where the stream stops decides the fault: before a header or right after a complete one it is
  // a plain EOF, but partway through either part it is an unexpected EOF. The oversize header 04
  // 00 00 01 reads as 67108865, one more than kMaxPacketSize.
  const Case cases[] = {
      {"", "remote_closed", "EOF"},
      {"\x00\x00"s, "tcp_read_header_error", "unexpected EOF"},
      {header13, "remote_closed", "EOF"},
      {header13 + hb.substr(0, 6), "tcp_read_payload_error", "unexpected EOF"},
      {"\x04\x00\x00\x01"s + std::string(100, 'x'), "tcp_packet_too_large",
       "packet size 67108865 exceeds max 67108864"},
      {"\xff\xff\xff\xff"s, "tcp_packet_too_large", "packet size 4294967295 exceeds max 67108864"},
  };
  for (const auto& c : cases) {
    ChunkSource src{c.stream};
    FrameReader reader(src.Fn(), 64);
    std::string_view payload;
    FrameFault fault;
    EXPECT_FALSE(reader.Next(payload, fault));
    EXPECT_EQ(fault.reason, c.reason) << Hex(c.stream);
    EXPECT_EQ(fault.error.message(), c.error) << Hex(c.stream);
  }
}

TEST(FrameReaderTest, LargestFrameIsAcceptedAndOversizeIsRefusedBeforeItsPayload) {
  // A header announcing the largest payload, then that many bytes, produced on the fly.
  size_t pos = 0;
  FrameReader reader([&](char* buf, size_t n) -> Result<size_t> {
    size_t total = 4 + kMaxPacketSize;
    size_t k = std::min(n, total - pos);
    std::memset(buf, 'z', k);
    // Overwrites the filler with the header 04 00 00 00, which is 67108864. Indexing by pos + i
    // keeps the header right even if it is spread over several reads.
    for (size_t i = 0; i < k && pos + i < 4; ++i) buf[i] = "\x04\x00\x00\x00"[pos + i];
    pos += k;
    return k;
  });
  std::string_view payload;
  FrameFault fault;
  ASSERT_TRUE(reader.Next(payload, fault));
  EXPECT_EQ(payload.size(), kMaxPacketSize);
  EXPECT_EQ(payload.back(), 'z');

  // The header alone is consumed; the payload behind it is never read.
  ChunkSource tooLarge{"\x04\x00\x00\x01"s + std::string(1000, 'x'), 4};
  FrameReader reader2(tooLarge.Fn(), 16);
  EXPECT_FALSE(reader2.Next(payload, fault));
  EXPECT_EQ(fault.reason, "tcp_packet_too_large");
  // The source gives at most 4 bytes per read, so a position of 4 shows that nothing was requested
  // successfully beyond the header.
  EXPECT_EQ(tooLarge.pos, 4u);
}

TEST(FrameReaderTest, ReadErrorsAreKeptUnchanged) {
  Error broken = Error::New("read tcp a->b: read: connection reset by peer");
  int calls = 0;
  FrameReader reader([&](char* buf, size_t n) -> Result<size_t> {
    // One header byte arrives before the failure, so the error strikes mid-header; it must come
    // back as it is and not turn into an unexpected EOF.
    if (calls++ == 0) {
      buf[0] = 0;
      return size_t{1};
    }
    return broken;
  });
  std::string_view payload;
  FrameFault fault;
  EXPECT_FALSE(reader.Next(payload, fault));
  EXPECT_EQ(fault.reason, "tcp_read_header_error");
  EXPECT_EQ(fault.error, broken);
}

TEST(WriteFullTest, ContinuesPartialWritesAndRefusesZeroProgress) {
  std::string out;
  auto partial = [&](const char* p, size_t n) -> Result<size_t> {
    // Takes at most three bytes per call, so the ten digits need four writes of 3, 3, 3 and 1.
    size_t k = std::min<size_t>(n, 3);
    out.append(p, k);
    return k;
  };
  EXPECT_TRUE(WriteFull(partial, "0123456789").ok());
  EXPECT_EQ(out, "0123456789");

  // A writer that reports success with zero bytes would keep a naive loop spinning forever, so
  // WriteFull has to fail instead.
  auto stuck = [](const char*, size_t) -> Result<size_t> { return size_t{0}; };
  EXPECT_EQ(WriteFull(stuck, "x").message(), "short write");

  Error broken = Error::New("broken pipe");
  auto failing = [&](const char*, size_t) -> Result<size_t> { return broken; };
  EXPECT_EQ(WriteFull(failing, "x"), broken);
  // With nothing to write, even the writer that makes no progress must not cause an error.
  EXPECT_TRUE(WriteFull(stuck, "").ok());
}

}  // namespace
}  // namespace vumo::msgchannel
