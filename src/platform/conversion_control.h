// The control block shared by the dialog, the batch runner and the engine.
//
// Exactly one instance per process (conversion_control()). run_state is
// written by the UI thread and read by the engine once per loop pass;
// percent and elapsed_seconds are written by the engine just before it sends
// WM_ENGINE_PROGRESS, and read by the receiver while the sender waits.
// Relaxed atomics stand in for the plain aligned 32-bit accesses this needs.
#pragma once

#include "platform/message_target.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace cantora::platform {

enum class RunState : std::int32_t { Running = 0, Paused = 1, Stopped = 2 };

struct ConversionControl {
    std::atomic<MessageTarget*> dialog_window{nullptr};
    std::atomic<std::thread::id> worker_thread{};
    std::atomic<std::int32_t> percent{0};
    std::atomic<std::int32_t> duration_seconds{0};
    std::atomic<std::int32_t> elapsed_seconds{0};
    std::atomic<RunState> run_state{RunState::Running};
};

ConversionControl& conversion_control();

}  // namespace cantora::platform
