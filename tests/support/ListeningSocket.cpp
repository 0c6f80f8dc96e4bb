/*
 * Socket helpers for the port-sharing tests. ListeningSocketOn finds this process's own listening
 * IPv4 socket on a port by scanning its descriptors, for servers that do not expose theirs.
 * ListenSharingPort opens a listener that asks to share its port, and PortOf reads back the port a
 * socket was bound to.
 */
#include "tests/support/ListeningSocket.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testhttp {

// Scans /proc/self/fd and returns the first descriptor above 2 that is an IPv4 socket on the port
// with SO_ACCEPTCONN set. The bound address is not checked.
int ListeningSocketOn(int port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // The directory's own descriptor is skipped because it is not a socket.
        if (fd <= 2 || fd == dirfd(dir)) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        int listening = 0;
        socklen_t optLen = sizeof(listening);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

int ListenSharingPort(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int yes = 1;
    // Both options are set before bind, because they only affect the bind that follows.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Returns 0 when getsockname fails or the socket is not IPv4.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return 0;
    return ntohs(addr.sin_port);
}

}  // namespace testhttp
