// A window that receives synchronous messages from the worker thread.
//
// send() returns only after the receiver has handled the message on its own
// thread, so data the sender wrote before the call is what the receiver reads.
// The Qt dialog delivers with a blocking queued call; cantora-batch calls
// straight through. A null target swallows messages.
#pragma once

#include <cstdint>

namespace cantora::platform {

// Engine to dialog: progress of the current conversion is in ConversionControl.
inline constexpr std::uint32_t WM_ENGINE_PROGRESS = 0x0400 + 1;
inline constexpr std::intptr_t PROGRESS_SOURCE_ENGINE = 102;

class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual std::intptr_t send(std::uint32_t message, std::intptr_t wparam, std::intptr_t lparam) = 0;
};

inline std::intptr_t send_message(MessageTarget* target, std::uint32_t message, std::intptr_t wparam,
                                  std::intptr_t lparam)
{
    return target ? target->send(message, wparam, lparam) : 0;
}

}  // namespace cantora::platform
