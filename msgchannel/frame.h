// Frames on the stream: a 4-byte big-endian payload length, then one PacketBase.
//
// FrameReader takes frames off any byte source (a socket in the TCP client, a buffer in
// the fuzz targets) and reports the fatal conditions with their disconnect reasons.
// WriteFull pushes bytes through a writer until all are written. A FrameReader is used by
// one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "msgchannel/disconnect.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::msgchannel {

// Reads up to `n` bytes into `buf`, waiting until at least one is available; 0 means the
// stream has ended.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;
// Writes up to `n` bytes from `buf`; returns how many were written.
using ByteSink = std::function<Result<size_t>(const char* buf, size_t n)>;

// Writes all of `bytes` to `sink`, continuing partial writes. A write that reports 0
// bytes written fails with "short write"; a write error is returned unchanged.
Error WriteFull(const ByteSink& sink, std::string_view bytes);

// Appends the 4-byte big-endian header announcing `n` payload bytes.
void AppendFrameHeader(std::string& out, uint32_t n);

// Why a FrameReader stopped: the disconnect reason and the error to record with it.
struct FrameFault {
  std::string_view reason;
  Error error;
  // The stream ended in order between two frames: every frame before it arrived whole.
  bool betweenFrames = false;
};

class FrameReader {
 public:
  explicit FrameReader(ByteSource source, size_t bufferSize = 64 * 1024);

  // Reads the next frame. On success `payload` holds its bytes (empty for an empty frame),
  // valid until the next call. On a fatal condition returns false and fills `fault`; the
  // reader must not be used again.
  //
  // A payload's buffer is allocated only after the size check and grows with the bytes
  // that arrive: a header cannot make the reader hold more than one 64 MiB frame, nor much
  // more than the peer actually sent.
  bool Next(std::string_view& payload, FrameFault& fault);

 private:
  enum class ReadStatus { kOk, kEndBeforeFirstByte, kEndInside, kError };
  ReadStatus ReadExact(char* dst, size_t n, Error& err);
  static FrameFault Fault(ReadStatus st, bool atFrameStart, std::string_view failReason,
                          const Error& err);

  ByteSource source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  size_t end_ = 0;
  std::string large_;  // the payload of a frame that did not fit in buf_
};

}  // namespace vumo::msgchannel
