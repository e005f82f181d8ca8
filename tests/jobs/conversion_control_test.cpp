/*
 * Checks the percentage arithmetic and the way a progress value travels through the shared control
 * block. A worker stores a percentage in the block and sends a message to the window registered
 * there; the window's handler reads the value back from the same block. The block outlives the
 * test, so it is put back to no window and zero at the end.
 */
#include "platform/conversion_control.h"
#include "platform/direct_message_target.h"
#include "platform/progress_percent.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace cantora::platform {
namespace {

TEST(ProgressPercent, TruncatesAndNeverDividesByZero)
{
    struct Case {
        std::int32_t elapsed;
        std::int32_t duration;
        std::int32_t percent;
    };
    // 2 of 3 gives 66, not 67, so the division truncates. INT_MAX over 1 would overflow 32 bits
    // once multiplied by 100; the expected answer stays at INT_MAX.
    const Case cases[] = {
        {0, 3, 0},   {1, 3, 33},  {2, 3, 66},  {3, 3, 100},
        {4, 3, 133},  // longer than the stated duration: not clamped
        {5, 0, 0},   {5, -7, 0},  // under a second, or unknown
        {INT_MAX, 1, INT_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_percent(c.elapsed, c.duration), c.percent) << c.elapsed << "/" << c.duration;
}

TEST(ProgressPercent, BarStaysWithinItsRange)
{
    EXPECT_EQ(bar_position(-3), 0);
    EXPECT_EQ(bar_position(0), 0);
    EXPECT_EQ(bar_position(66), 66);
    EXPECT_EQ(bar_position(133), 100);
}

// The engine sends through the block's window; a direct target answers on
// the sender's thread, and no window means no effect.
TEST(ConversionControl, ProgressReachesTheWindowSynchronously)
{
    ConversionControl& control = conversion_control();
    EXPECT_EQ(&control, &conversion_control());

    std::thread::id handled_on;
    std::int32_t seen = -1;
    DirectMessageTarget window([&](std::uint32_t message, std::intptr_t wparam, std::intptr_t) -> std::intptr_t {
        handled_on = std::this_thread::get_id();
        EXPECT_EQ(message, WM_ENGINE_PROGRESS);
        EXPECT_EQ(wparam, PROGRESS_SOURCE_ENGINE);
        seen = conversion_control().percent.load(std::memory_order_relaxed);
        return 0;
    });
    control.dialog_window.store(&window);

    std::thread worker([] {
        ConversionControl& block = conversion_control();
        block.percent.store(42, std::memory_order_relaxed);
        send_message(block.dialog_window.load(), WM_ENGINE_PROGRESS, PROGRESS_SOURCE_ENGINE, 0);
    });
    // The id has to be read before join(), after which the thread object reports an empty id.
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(handled_on, worker_id);

    // The window is a local object, so its pointer must leave the block before the test returns.
    control.dialog_window.store(nullptr);
    EXPECT_EQ(send_message(control.dialog_window.load(), WM_ENGINE_PROGRESS, PROGRESS_SOURCE_ENGINE, 0), 0);
    control.percent.store(0);
}

}  // namespace
}  // namespace cantora::platform
