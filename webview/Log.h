#pragma once

#include <string>

namespace ns {
class Object;
}

// Log lines of the plug-in. Standard error stands in for the system log: one line per
// call, written whole.
namespace sollance {

inline const std::string kSollance = "Sollance: ";
inline const std::string kGateway = "ZorvanDragGateway: ";

void Log(const std::string& line) noexcept;

// What a "%@" of the object prints: its description, or "(null)".
std::string Describe(const ns::Object* object);
// What a "%p" prints: "0x" and the address in hexadecimal ("0x0" for null).
std::string Pointer(const void* address);

}  // namespace sollance
