// A second editor on the same machine: loads libQivara, publishes the window list of its
// second argument, starts the server on the port of its first argument (0: any) and prints
// "port N" with what the start returned; stops when its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/host/QivaraLibrary.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT WINDOW-LIST\n", argv[0]);
        return 2;
    }
    // Never unloaded, as in the host.
    static const qvrhost::QivaraLibrary* const library = new qvrhost::QivaraLibrary();
    if (!library->Complete()) {
        std::fprintf(stderr, "port host: libQivara incomplete: %s\n", library->Error().c_str());
        return 2;
    }
    const qvrhost::QivaraApi& qvr = library->api;
    qvr.UpdateWindowList(argv[2]);
    std::printf("port %d\n", qvr.StartServer(std::atoi(argv[1])));
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
    }
    qvr.StopServer();
    return 0;
}
