/*
 * Puts the test process into a new network namespace with only loopback up and, only inside it,
 * adds or removes nftables rules that drop arriving UDP. The environment variable set before the
 * re-run is how InPrivateNetwork, the rule functions and EnterPrivateNetwork itself know the
 * namespace is in place. Each rule function deletes the table first, so at most one drop rule is
 * in force at a time.
 */
#include "tests/support/PrivateNetwork.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testnet {

bool InPrivateNetwork() { return std::getenv("QVR_PRIVATE_NETNS") != nullptr; }

void EnterPrivateNetwork(int argc, char** argv) {
    // Without root the namespace cannot be made, so the program goes on in the machine's own
    // network.
    if (InPrivateNetwork() || geteuid() != 0) return;
    // Set before exec so the re-run program inherits it and returns at the check above instead of
    // re-running again.
    setenv("QVR_PRIVATE_NETNS", "1", 1);
    // Bash brings loopback up, then runs "$0", the program path that follows the script, with the
    // remaining arguments as "$@".
    std::vector<std::string> args{"unshare", "-n", "bash", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                  "/proc/self/exe"};
    char self[4096];
    // Resolved here because once bash runs, /proc/self/exe would name bash; if readlink fails the
    // literal path is kept.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) args.back() = std::string(self, static_cast<size_t>(length));
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // execvp returns only on failure.
    execvp("unshare", raw.data());
    std::perror("unshare");
    std::exit(1);
}

namespace {

// Adds an input-hook rule on UDP, apart from DNS, ending in `rule`.
bool AddInputRule(const std::string& rule) {
    if (!InPrivateNetwork()) return false;  // never touch the machine's own rules
    // Clears any earlier rule so that rules never pile up.
    RestoreNetwork();
    std::string commands = "nft add table inet lossy && nft add chain inet lossy inp "
                           "'{ type filter hook input priority 0; }' && nft add rule inet lossy inp udp dport != 53 " +
                           rule;
    return std::system(commands.c_str()) == 0;
}

}  // namespace

bool DropIncomingUdp(int percent) {
    // Percent 100 or more drops every packet; below that, a random number 0..99 under percent
    // drops, e.g. 30 drops about 30 in 100, and 0 or less drops none.
    return AddInputRule(percent >= 100 ? std::string("drop")
                                       : "numgen random mod 100 '<' " + std::to_string(percent) + " drop");
}

bool DropIncomingRtp(uint16_t sequenceNumber) {
    // Offsets in bits from the UDP header: the RTP header follows its 8 octets.
    return AddInputRule("@th,64,8 0x80 @th,80,16 " + std::to_string(sequenceNumber) + " drop");
}

void RestoreNetwork() {
    // Errors are silenced because the table may not exist.
    if (InPrivateNetwork()) std::system("nft delete table inet lossy 2>/dev/null");
}

}  // namespace testnet
