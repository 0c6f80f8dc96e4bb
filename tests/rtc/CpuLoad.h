#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace rtctest {

// Busy threads for the life of the scope, so that the layer's threads are preempted at
// any point; by default one for every other core, leaving the rest to tests running beside.
class CpuLoad {
public:
    explicit CpuLoad(unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2)) {
        for (unsigned i = 0; i < threads; ++i)
            mThreads.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!mStop.load(std::memory_order_relaxed)) spin = spin + 1;
            });
    }
    ~CpuLoad() {
        mStop = true;
        for (auto& t : mThreads) t.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

}  // namespace rtctest
