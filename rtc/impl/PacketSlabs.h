#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/Message.h"

namespace rtc::impl {

// The packets of one frame, made together and kept for reuse: each packet of a frame shares
// its slab's ownership, and the slab comes back to its pool once the last of them is let go
// (the NACK responder lets the oldest go as it keeps new ones). Its messages keep their
// buffers, so that, the pool once warm, a frame's packets cost no allocation.
struct PacketSlab {
    std::vector<Message> packets;
};

// Slabs by size, each the frames of one packetizer's. Any thread may let go of a slab.
class PacketSlabs : public std::enable_shared_from_this<PacketSlabs> {
public:
    // Packets kept in slabs waiting for reuse, at most; more go back to the heap.
    static constexpr size_t MaxIdlePackets = 2048;

    // A slab of at least `count` packets (at most twice as many), the caller's alone until
    // it lets go of it.
    shared_ptr<PacketSlab> take(size_t count);

private:
    // Slabs of 2^n packets; a frame of more packets than the last class gets one of its own.
    static constexpr size_t Classes = 12;

    void giveBack(PacketSlab* slab);

    std::mutex mMutex;
    std::array<std::vector<std::unique_ptr<PacketSlab>>, Classes> mIdle;  // guarded by mMutex
    size_t mIdlePackets = 0;                                              // guarded by mMutex
};

}  // namespace rtc::impl
