#pragma once

#include <string>
#include <string_view>

// Which browser requests the loopback server accepts. Without these checks any web site
// open in the user's browser could drive the server (cross-origin requests) or reach it
// through a host name of its own that resolves to 127.0.0.1 (DNS rebinding).

// True for an Origin of http or https with host 127.0.0.1, localhost or [::1] and any port.
// "null" and every other origin are false.
bool IsLoopbackOrigin(std::string_view origin);

// True for a Host header value naming 127.0.0.1, localhost or [::1], with or without a port.
bool IsLoopbackHost(std::string_view host);

// The JSON body of the 403 answer to a request that the rule refuses, or nullptr when the
// request may go on. Each argument is the value of that header, or nullptr when it is absent.
const char* LoopbackRefusal(const std::string* origin, const std::string* host, const std::string* fetchSite);
