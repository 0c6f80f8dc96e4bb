#pragma once

#include <atomic>
#include <string>

#include "signaling/HttpSignalingCallbacks.h"

namespace httplib {
class Server;
}

// Registers, in this order, the shutdown gate, the pre-flight answer for every path, the
// CORS headers of every answer and the 20 routes. The handlers read `running` and
// `callbacks` at each request; both must outlive the server.
void RegisterSignalingRoutes(httplib::Server& server, const std::atomic<bool>& running,
                             const HttpSignalingCallbacks& callbacks);

// The whole answer to a request refused before routing, with the CORS headers and
// "Connection: close": the connection ends after it. `body` is JSON or nullptr for none.
std::string RefusalAnswer(int status, const char* body);
