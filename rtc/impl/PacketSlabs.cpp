#include "rtc/impl/PacketSlabs.h"

namespace rtc::impl {

namespace {

// The class whose slabs hold the fewest packets that are at least `count`.
size_t classOf(size_t count) {
    size_t n = 0;
    while ((size_t{1} << n) < count) ++n;
    return n;
}

}  // namespace

shared_ptr<PacketSlab> PacketSlabs::take(size_t count) {
    const size_t sizeClass = classOf(count);
    std::unique_ptr<PacketSlab> slab;
    if (sizeClass < Classes) {
        std::lock_guard lock(mMutex);
        auto& idle = mIdle[sizeClass];
        if (!idle.empty()) {
            slab = std::move(idle.back());
            idle.pop_back();
            mIdlePackets -= slab->packets.size();
        }
    }
    if (!slab) {
        slab = std::make_unique<PacketSlab>();
        const size_t size = sizeClass < Classes ? size_t{1} << sizeClass : count;
        slab->packets.reserve(size);
        for (size_t i = 0; i < size; ++i) slab->packets.emplace_back(0);
    }
    std::weak_ptr<PacketSlabs> pool = weak_from_this();
    return shared_ptr<PacketSlab>(slab.release(), [pool](PacketSlab* released) {
        if (auto slabs = pool.lock())
            slabs->giveBack(released);
        else
            delete released;
    });
}

void PacketSlabs::giveBack(PacketSlab* slab) {
    std::unique_ptr<PacketSlab> owned(slab);
    const size_t sizeClass = classOf(owned->packets.size());
    std::lock_guard lock(mMutex);
    // Only slabs of a class size are reused; the biggest frames' go back to the heap.
    if (sizeClass >= Classes || owned->packets.size() != size_t{1} << sizeClass ||
        mIdlePackets + owned->packets.size() > MaxIdlePackets)
        return;
    mIdlePackets += owned->packets.size();
    mIdle[sizeClass].push_back(std::move(owned));
}

}  // namespace rtc::impl
