#pragma once

namespace testhttp {

// The listening socket of this process bound to 127.0.0.1:`port`, or -1.
int ListeningSocketOn(int port);

}  // namespace testhttp
