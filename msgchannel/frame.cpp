#include "msgchannel/frame.h"

#include <cstring>

#include "msgchannel/packet.h"

namespace vumo::msgchannel {

Error WriteFull(const ByteSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = sink(bytes.data(), bytes.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::New("short write");
    bytes.remove_prefix(*n);
  }
  return {};
}

void AppendFrameHeader(std::string& out, uint32_t n) {
  char h[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
  out.append(h, 4);
}

FrameReader::FrameReader(ByteSource source, size_t bufferSize)
    : source_(std::move(source)), buf_(new char[bufferSize]), cap_(bufferSize) {}

FrameReader::ReadStatus FrameReader::ReadExact(char* dst, size_t n, Error& err) {
  size_t got = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.get() + begin_, got);
  begin_ += got;
  while (got < n) {
    Result<size_t> r = 0;
    if (n - got >= cap_) {
      // Large remainder: read straight into the destination.
      r = source_(dst + got, n - got);
      if (r.ok()) got += *r;
    } else {
      begin_ = end_ = 0;
      r = source_(buf_.get(), cap_);
      if (r.ok()) {
        end_ = *r;
        size_t k = std::min(n - got, end_);
        std::memcpy(dst + got, buf_.get(), k);
        begin_ = k;
        got += k;
      }
    }
    if (!r.ok()) {
      err = r.error();
      return ReadStatus::kError;
    }
    if (*r == 0) return got == 0 ? ReadStatus::kEndBeforeFirstByte : ReadStatus::kEndInside;
  }
  return ReadStatus::kOk;
}

// The fault for a read of a header or payload that did not complete: the stream ended
// cleanly before the frame's first byte, ended inside the frame, or failed.
FrameFault FrameReader::Fault(ReadStatus st, bool atFrameStart, std::string_view failReason,
                              const Error& err) {
  if (st == ReadStatus::kEndBeforeFirstByte && atFrameStart) {
    return {reason::kRemoteClosed, ErrEOF()};
  }
  if (st == ReadStatus::kError) return {failReason, err};
  return {failReason, ErrUnexpectedEOF()};
}

bool FrameReader::Next(std::string_view& payload, FrameFault& fault) {
  large_ = std::string();  // the previous large payload is no longer referenced
  unsigned char h[4];
  Error err;
  if (auto st = ReadExact(reinterpret_cast<char*>(h), 4, err); st != ReadStatus::kOk) {
    fault = Fault(st, true, reason::kReadHeaderError, err);
    fault.betweenFrames = st == ReadStatus::kEndBeforeFirstByte;
    return false;
  }
  uint32_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | uint32_t{h[3]};
  if (n > kMaxPacketSize) {
    fault = {reason::kPacketTooLarge, Errorf("packet size {} exceeds max {}", n, kMaxPacketSize)};
    return false;
  }
  if (end_ - begin_ >= n) {
    // The whole payload is already buffered: hand it out in place.
    payload = std::string_view(buf_.get() + begin_, n);
    begin_ += n;
    return true;
  }
  // The buffer grows with the bytes that actually arrive (doubling, up to the announced
  // size): a header announcing 64 MiB followed by a few bytes costs one buffer's worth.
  size_t got = 0;
  while (got < n) {
    size_t chunk = std::min(n - got, std::max(cap_, got));
    large_.resize(got + chunk);
    if (auto st = ReadExact(large_.data() + got, chunk, err); st != ReadStatus::kOk) {
      fault = Fault(st, got == 0, reason::kReadPayloadError, err);
      return false;
    }
    got += chunk;
  }
  payload = large_;
  return true;
}

}  // namespace vumo::msgchannel
