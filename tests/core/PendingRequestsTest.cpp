// The host's pending requests and its input queue: what is kept, what is handed out, and
// that each request is taken once and whole while browsers and the host race for the slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/InputQueue.h"
#include "core/QivaraServer.h"

namespace {

// Four writers post 20000 distinct ids each into one slot while a host thread takes; each post
// puts the same id in every field, so a take that mixes two posts shows as unequal fields.
TEST(PendingRequests, EachRequestIsTakenOnceAndWhole) {
    QivaraServer::PendingStreamRequest slot;
    constexpr int kWriters = 4;
    constexpr int kPosts = 20000;
    std::atomic<bool> written{false};
    std::vector<int> taken;
    int mixed = 0;
    std::thread host([&] {
        char text[32];
        int fps = 0, width = 0, height = 0;
        float dpr = 0;
        // The host keeps polling after the writers finish until the slot is empty, so the last
        // post is also taken.
        while (!written.load() || slot.pending.load()) {
            if (!slot.Take(text, sizeof(text), &fps, &width, &height, &dpr)) continue;
            // Any field or text that differs from fps means the take copied parts of two posts.
            if (width != fps || height != fps || dpr != static_cast<float>(fps) || std::to_string(fps) != text) ++mixed;
            taken.push_back(fps);
        }
    });
    std::vector<std::thread> browsers;
    for (int w = 0; w < kWriters; ++w)
        browsers.emplace_back([&, w] {
            for (int i = 1; i <= kPosts; ++i) {
                const int id = w * kPosts + i;
                slot.Post(id, id, id, static_cast<float>(id), std::to_string(id));
            }
        });
    for (auto& b : browsers) b.join();
    // Set only after every writer has joined, so the host's last passes see all the posts.
    written = true;
    host.join();

    EXPECT_EQ(mixed, 0);
    ASSERT_FALSE(taken.empty());
    std::sort(taken.begin(), taken.end());
    // After sorting, equal neighbours would mean one id was handed out twice.
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a request was taken twice";
    EXPECT_FALSE(slot.Take(nullptr, 0, nullptr, nullptr, nullptr, nullptr));
}

TEST(PendingRequests, NewestWinsAndNullPointersStillTakeIt) {
    QivaraServer::PendingStreamRequest slot;
    EXPECT_FALSE(slot.Take(nullptr, 0, nullptr, nullptr, nullptr, nullptr));
    slot.Post(30, 640, 360, 1.0f, "first");
    slot.Post(60, 1280, 720, 2.0f, "second");
    char text[4] = "###";
    int fps = 0, width = 0;
    // Capacity 0 copies no text but still takes the request, and null height and dpr outputs are
    // skipped.
    EXPECT_TRUE(slot.Take(text, 0, &fps, &width, nullptr, nullptr));
    EXPECT_STREQ(text, "###") << "capacity 0 copies nothing";
    EXPECT_EQ(fps, 60);
    EXPECT_EQ(width, 1280);
    EXPECT_FALSE(slot.Take(text, sizeof(text), &fps, &width, nullptr, nullptr));

    QivaraServer::PendingResize resize;
    // The flag is set directly here, with no route, to show that a take with null outputs still
    // clears it.
    resize.pending = true;
    EXPECT_TRUE(resize.Take(nullptr, nullptr, nullptr));
    EXPECT_FALSE(resize.Take(nullptr, nullptr, nullptr));
}

TEST(InputQueue, KeepsTheNewestWithinBothBounds) {
    struct Row {
        const char* name;
        size_t messages;
        size_t size;
        size_t kept;
        uint64_t dropped;
    };
    const size_t mib = size_t{1} << 20;
    // Bounds shown by the rows: 10000 messages and 16 MiB. Twenty 1 MiB messages keep 16 and drop
    // 4; a single message over 16 MiB is dropped; exactly 16 MiB is kept.
    const Row rows[] = {
        {"below both bounds", 100, 10, 100, 0},
        {"count bound", 10001, 1, 10000, 1},
        {"bytes bound", 20, mib, 16, 4},
        {"a message larger than the bytes bound is let go itself", 1, 16 * mib + 1, 0, 1},
        {"one message of exactly the bytes bound", 1, 16 * mib, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InputQueue queue;
        uint64_t dropped = 0;
        for (size_t i = 0; i < row.messages; ++i) {
            std::string message(row.size, 'x');
            // The first byte tags each message with its index mod 26, so the oldest one kept can
            // be recognised.
            if (!message.empty()) message[0] = static_cast<char>('a' + i % 26);
            // Push returns how many messages it let go; the sum is checked against the row.
            dropped += queue.Push(std::move(message));
        }
        EXPECT_EQ(queue.Size(), row.kept);
        EXPECT_EQ(dropped, row.dropped);
        EXPECT_EQ(queue.Bytes(), row.kept * row.size);
        std::string oldest;
        if (row.kept > 0) {
            ASSERT_TRUE(queue.Pop(oldest));
            // The oldest kept is message number messages - kept; for the count row, 10001 - 10000
            // = 1, so its tag is 'b'.
            EXPECT_EQ(oldest[0], static_cast<char>('a' + (row.messages - row.kept) % 26));
        }
    }
}

}  // namespace
