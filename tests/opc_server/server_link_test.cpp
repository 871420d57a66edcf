#include "fxl/opc/group/server_link.h"
#include "fxl/opc/server/ferrox_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using fxl::opc::FerroxBase;
using fxl::opc::ServerLink;

// Fresh links, each first taken by three readers and a cutter at the same moment: once cut()
// has returned no reader may still be inside with(), and none may start.
TEST(ServerLink, cutWaitsForRunningReadersOfAFreshLink)
{
    FerroxBase server;
    int overlaps = 0;
    int lateRuns = 0;
    for (int round = 0; round < 150; ++round) {
        auto link = std::make_unique<ServerLink>(server);
        std::atomic<int> ready{0};
        std::atomic<int> inside{0};
        std::atomic<bool> cut{false};
        std::atomic<int> late{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 3; ++i)
            readers.emplace_back([&] {
                ++ready;
                while (ready < 4) {
                }
                link->with([&](FerroxBase&) {
                    if (cut)
                        ++late;
                    ++inside;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --inside;
                });
            });
        ++ready;
        while (ready < 4) {
        }
        // Lets a reader go first now and then.
        if (round % 2)
            std::this_thread::yield();
        link->cut();
        cut = true;
        if (inside != 0)
            ++overlaps;
        for (auto& r : readers)
            r.join();
        if (late != 0)
            ++lateRuns;
        EXPECT_FALSE(link->with([](FerroxBase&) {}));
    }
    EXPECT_EQ(overlaps, 0) << "cut() returned while a reader ran";
    EXPECT_EQ(lateRuns, 0) << "a reader started after cut()";
}

} // namespace
