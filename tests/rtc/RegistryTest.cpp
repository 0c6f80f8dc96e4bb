#include "rtc/impl/Registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using rtc::impl::Registry;

struct Instance {
    int value = 0;
};

// What a C library holds is an id in its user data; a callback after the instance is gone,
// whether or not it was removed yet, finds nothing.
TEST(Registry, TrampolinesFindOnlyLiveInstances) {
    auto& registry = Registry<Instance>::Instance();
    auto a = std::make_shared<Instance>();
    auto b = std::make_shared<Instance>();
    const uintptr_t idA = registry.add(a);
    const uintptr_t idB = registry.add(b);
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idA, idB);
    void* handle = Registry<Instance>::handle(idA);
    EXPECT_EQ(Registry<Instance>::idOf(handle), idA);
    EXPECT_EQ(registry.get(handle), a);
    EXPECT_EQ(registry.all().size(), 2u);

    a.reset();
    EXPECT_EQ(registry.get(idA), nullptr) << "gone, though not removed yet";
    EXPECT_EQ(registry.all(), std::vector<std::shared_ptr<Instance>>{b});
    registry.remove(idA);
    registry.remove(idB);
    EXPECT_EQ(registry.get(idB), nullptr) << "removed, though still alive";
    EXPECT_EQ(registry.get(uintptr_t{0}), nullptr);
    EXPECT_GT(registry.add(b), idB) << "ids are not reused";
}

// A callback thread that keeps calling in while the owner lets the instance go only ever
// touches a live one (the sanitizer builds would see a use after free).
TEST(Registry, CallbacksRacingTheEndOfTheirInstance) {
    auto& registry = Registry<Instance>::Instance();
    for (int round = 0; round < 50; ++round) {
        auto instance = std::make_shared<Instance>();
        const uintptr_t id = registry.add(instance);
        std::atomic<bool> stop{false};
        std::atomic<int> reached{0};
        std::thread callbacks([&] {
            while (!stop) {
                if (auto live = registry.get(id)) {
                    live->value += 1;
                    ++reached;
                }
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reached == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        instance.reset();
        registry.remove(id);
        stop = true;
        callbacks.join();
        ASSERT_GT(reached, 0);
        EXPECT_EQ(registry.get(id), nullptr);
    }
}

}  // namespace
