// The text form of the run history's instants: "2024-01-02 03:04:05.5 +0000 UTC", the
// instant in UTC with a fraction of up to nine digits whose trailing zeros are dropped
// (no fraction and no point when it is zero).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace vumo::store {

// A wall-clock instant with nanosecond precision.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The stored form of `t`, always in UTC.
std::string FormatTime(Time t);

// Reads the stored form back. Besides FormatTime's own output (any "+hhmm NAME" offset),
// it accepts the usual SQLite forms that other writers of the table may have left:
// "YYYY-MM-DD HH:MM:SS[.f]" or with a "T", followed by nothing (UTC), "Z" or "+hh:mm".
Result<Time> ParseTime(std::string_view text);

}  // namespace vumo::store
