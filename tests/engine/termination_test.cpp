// Termination requests: the counters, the fourth request, the handlers as
// installed, the console events and the I/O interrupt test.
#include "engine/control/termination.h"
#include "engine/state/engine_state.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace cantora::engine {
namespace {

using test::LogCapture;

// The counters are process-wide and never reset by a run; other tests in
// this binary must find them as they were.
class Termination : public ::testing::Test {
protected:
    // Each test starts with no requests and set-up not done. exchange stores the 0 and returns the
    // old value in one step. engine_finished is saved but not reset, so tests that depend on it
    // set it themselves.
    void SetUp() override
    {
        EngineState& s = engine_state();
        saved_signal_ = s.received_signal.exchange(0);
        saved_count_ = s.signal_count.exchange(0);
        saved_finished_ = s.engine_finished.load();
        saved_setup_ = s.setup_done;
        s.setup_done = 0;
        // With a null new action, sigaction only reads the current handler.
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], nullptr, &actions_[i]);
    }
    // GoogleTest runs this after a failed ASSERT too, so the counters and handlers are put back
    // either way.
    void TearDown() override
    {
        EngineState& s = engine_state();
        s.received_signal = saved_signal_;
        s.signal_count = saved_count_;
        s.engine_finished = saved_finished_;
        s.setup_done = saved_setup_;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &actions_[i], nullptr);
    }

    // The position in this list ties each signal to its saved action in actions_, so both arrays
    // and the loops must keep the same length.
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction actions_[3];
    int saved_signal_ = 0, saved_count_ = 0, saved_finished_ = 0, saved_setup_ = 0;
};

TEST_F(Termination, RequestsAreCountedAndInterruptBlockingCalls)
{
    EngineState& s = engine_state();
    // The results below fit a count greater than setup_done: 0 > 0 is false, 1 > 0 true, 1 > 1
    // false and 2 > 1 true.
    EXPECT_EQ(run_interrupt_test(), 0);
    termination_signal_handler(SIGTERM);
    EXPECT_EQ(s.received_signal, SIGTERM);
    EXPECT_EQ(s.signal_count, 1);
    EXPECT_EQ(run_interrupt_test(), 1);  // before set-up, one is enough
    s.setup_done = 1;
    EXPECT_EQ(run_interrupt_test(), 0);  // after it, two are needed
    termination_signal_handler(SIGINT);
    EXPECT_EQ(s.received_signal, SIGINT);
    EXPECT_EQ(run_interrupt_test(), 1);
    termination_signal_handler(SIGINT);
    EXPECT_EQ(s.signal_count, 3);

    const AVIOInterruptCB cb = engine_interrupt_callback();
    ASSERT_NE(cb.callback, nullptr);
    EXPECT_EQ(cb.callback(cb.opaque), 1);
}

TEST_F(Termination, FourthRequestEndsTheProcess)
{
    // The block runs in a child process, so the exit does not end the test program and the
    // parent's counters stay at 0. The second block therefore needs four requests of its own.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 4; ++i)
                termination_signal_handler(SIGINT);
        },
        ::testing::ExitedWithCode(123), "");
    // Signals, console events and the close signal share one counter, so four requests of mixed
    // kinds also end the process.
    EXPECT_EXIT(
        {
            termination_signal_handler(SIGINT);
            console_control_handler(0);
            close_event_signal_handler(SIGHUP);
            console_control_handler(1);
        },
        ::testing::ExitedWithCode(123), "");
}

TEST_F(Termination, InstalledHandlersCatchTheSignals)
{
    install_termination_handlers();
    EngineState& s = engine_state();
    // raise returns only after the handler has run, so the state can be read at once. The three
    // signals here stay one short of the request that ends the process.
    raise(SIGINT);
    EXPECT_EQ(s.received_signal, SIGINT);
    raise(SIGHUP);  // the close event: recorded as a termination, the process goes on
    EXPECT_EQ(s.received_signal, SIGTERM);
    EXPECT_EQ(s.signal_count, 2);
    raise(SIGTERM);
    EXPECT_EQ(s.received_signal, SIGTERM);
    EXPECT_EQ(s.signal_count, 3);
}

TEST_F(Termination, ConsoleEvents)
{
    EngineState& s = engine_state();
    LogCapture log;
    // Set beforehand because a closing event waits for the run to finish, which would block this
    // single thread.
    s.engine_finished = 1;
    EXPECT_TRUE(console_control_handler(1));
    EXPECT_EQ(s.received_signal, 2);
    EXPECT_TRUE(console_control_handler(6));
    EXPECT_EQ(s.received_signal, 15);
    EXPECT_EQ(s.signal_count, 2);
    EXPECT_TRUE(log.has(AV_LOG_DEBUG, "\nReceived windows signal 6\n"));

    // Unknown events are refused without being counted, so the count stays at the 2 from above.
    for (long event : {3L, 4L, 7L}) {
        EXPECT_FALSE(console_control_handler(event));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, "Received unknown windows signal " + std::to_string(event) + "\n"));
    }
    EXPECT_EQ(s.signal_count, 2);
}

TEST_F(Termination, CloseEventWaitsForTheRunToFinish)
{
    EngineState& s = engine_state();
    s.engine_finished = 0;
    std::atomic<bool> answered{false};
    // The handler blocks until the run has finished, so it needs a thread of its own.
    std::thread watcher([&] {
        console_control_handler(2);
        answered = true;
    });
    // Waiting for the count shows that the handler has recorded its request; otherwise the next
    // check could pass before the thread had even started.
    while (s.signal_count.load() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(answered.load());
    // This must come before the join, which would otherwise wait forever for the blocked handler.
    s.engine_finished = 1;
    watcher.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(s.received_signal, 15);
}

TEST(UserCpuTime, GrowsWithWork)
{
    const std::int64_t before = user_cpu_time();
    EXPECT_GE(before, 0);
    // volatile keeps the compiler from dropping the loop. The CPU clock may advance in coarse
    // steps, so work is repeated until the reading moves, for at most 1000 rounds.
    volatile double sink = 0;
    std::int64_t now = before;
    for (int round = 0; round < 1000 && now == before; ++round) {
        for (int i = 0; i < 1000000; ++i)
            sink = sink + i * 0.5;
        now = user_cpu_time();
    }
    EXPECT_GT(now, before);
}

}  // namespace
}  // namespace cantora::engine
