// Why a connection of the message channel ended.
#pragma once

#include <string>
#include <string_view>

namespace vumo::msgchannel {

struct DisconnectInfo {
  std::string Reason;  // one of the reasons below
  std::string Error;   // the error text, empty when there was none
};

namespace reason {
inline constexpr std::string_view kLocalClose = "local_close";
inline constexpr std::string_view kRemoteClosed = "remote_closed";
inline constexpr std::string_view kReadHeaderError = "tcp_read_header_error";
inline constexpr std::string_view kReadPayloadError = "tcp_read_payload_error";
inline constexpr std::string_view kPacketTooLarge = "tcp_packet_too_large";
inline constexpr std::string_view kPacketParseError = "tcp_packet_parse_error";
inline constexpr std::string_view kWriteError = "write_error";
inline constexpr std::string_view kHeartbeatTimeout = "heartbeat_timeout";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace reason

}  // namespace vumo::msgchannel
