// Arbitrary byte streams into the frame reader, in arbitrary segments, and every payload
// into the envelope decoder, which must agree with protobuf's generated parser and
// round-trip through the encoder.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "msgchannel/frame.h"
#include "msgchannel/packet.h"
#include "msgchannel/packets/message_common.pb.h"

namespace {

using vumo::Result;
using namespace vumo::msgchannel;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckEnvelope(std::string_view payload) {
  auto mine = DecodePacketBase(payload);
  ::PacketBase theirs;
  Check(mine.ok() == theirs.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
  if (!mine.ok()) return;
  Check(mine->TypeName == theirs.typename_());
  Check(mine->Nonce == theirs.nonce());
  Check(mine->Data == theirs.data());
  Check(mine->ResponseNonce == theirs.responsenonce());
  // The plain envelope keeps no unknown fields: compare with the known ones alone.
  ::PacketBase known;
  known.set_typename_(theirs.typename_());
  known.set_nonce(theirs.nonce());
  known.set_data(theirs.data());
  known.set_responsenonce(theirs.responsenonce());
  auto again = EncodePacketBase(*mine);
  Check(again.ok());
  Check(*again == known.SerializeAsString());
  auto back = DecodePacketBase(*again);
  Check(back.ok() && *back == *mine);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // the generated parser logs invalid UTF-8
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads and the reader's buffer size.
  size_t step = 1 + data[0] % 17;
  size_t bufferSize = 16 << (data[0] >> 6);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  FrameReader reader(
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, step, stream.size() - pos});
        std::copy_n(stream.data() + pos, k, buf);
        pos += k;
        return k;
      },
      bufferSize);
  std::string_view payload;
  FrameFault fault;
  while (reader.Next(payload, fault)) {
    Check(payload.size() <= kMaxPacketSize);
    CheckEnvelope(payload);
  }
  Check(!fault.reason.empty() && !fault.error.ok());
  return 0;
}
