#pragma once

namespace testhttp {

// The listening socket of this process bound to 127.0.0.1:`port`, or -1.
int ListeningSocketOn(int port);

// A listening socket on 127.0.0.1:`port` (any free port for 0) that asks to share its port
// (SO_REUSEADDR and SO_REUSEPORT), as a program that allows a second copy of itself does;
// -1 when the port cannot be had. The caller closes it.
int ListenSharingPort(int port);

// The port a socket is bound to, 0 when none.
int PortOf(int fd);

}  // namespace testhttp
