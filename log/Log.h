#pragma once

#include <functional>
#include <memory>
#include <string_view>

// The one way libQivara's subsystems write their log lines. Standard error by default, as
// the host expects; tests put a sink in its place to read the lines.
namespace qvrlog {

// Receives each write whole, line end included; called on whichever thread logs.
using Sink = std::function<void(std::string_view text)>;

// Writes `text` whole, in one piece, so lines of other threads never cut into it. The text
// carries its own line end.
void Write(std::string_view text) noexcept;

// Formats like printf and writes the result with Write, however long it is.
void Print(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// Puts `sink` in place (null: standard error again) and gives back the one it replaces. A
// write that began before the swap may still reach the old sink, which stays alive for it.
std::shared_ptr<const Sink> SwapSink(std::shared_ptr<const Sink> sink);

}  // namespace qvrlog
