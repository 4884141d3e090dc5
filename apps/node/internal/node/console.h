// The operator console: the node's standard output, where runs' inputs and events are
// echoed as tagged lines ("[edge-message]", "[node-message]", "[node-event]").
//
// The console is shared by all runs and by other console writers. Each call below writes
// its text with one write under one process-wide lock, so pieces never tear; lines of
// concurrent runs may still interleave, line by line or inside a streaming line. Every
// function accepts a null stream and then writes nothing.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"

namespace vumo::node {

// Writes `text` to `out` in one piece and flushes it, so an operator following the
// console sees each piece at once.
void WriteConsole(std::ostream* out, std::string_view text);

// "[tag] message\n" with the message trimmed of white space at both ends, or
// "[tag] <empty>\n" when nothing is left.
void PrintTaggedMessage(std::ostream* out, std::string_view tag, std::string_view message);

// Echoes a run's input: its string "prompt" as the tagged message "edge-message"; any
// other input as "[edge-message]\n" and the input as indented JSON; an absent input as
// an empty "edge-message".
void EchoEdgeMessage(std::ostream* out, const std::optional<runtime::ValueMap>& input);

// The indented JSON of the console echo: two-space indentation, object keys in ascending
// byte order, numbers in their shortest form ("3", "0.5", "1e+21", "1e-7"), and <, >, &
// (with U+2028 and U+2029) written as \u escapes so the text is safe to paste into a
// page. None when a number is not finite, which JSON cannot represent.
std::optional<std::string> IndentedJSON(const runtime::ValueMap& value);

}  // namespace vumo::node
