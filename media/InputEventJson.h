#pragma once

#include <string>

// Readers of one browser input event. Each looks up its key on its own with a byte-exact
// search from the start of the text; the first occurrence wins wherever it stands, so the
// text is never parsed as a whole and any bytes are safe to read.

// The value of `"type":"` up to the next double quote, byte for byte; empty without one.
std::string JsonType(const std::string& json);

// The number after the first `"key":`, read as atof reads it, or `defaultValue` when the key
// is absent. Never NaN or infinite.
double JsonDouble(const std::string& json, const char* key, double defaultValue);
