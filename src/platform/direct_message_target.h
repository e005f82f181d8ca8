// A message target for programs without an event loop (cantora-batch):
// the handler runs on the sender's thread, inside send(), which is what
// "synchronous" means when there is only one thread to run it on.
#pragma once

#include "platform/message_target.h"

#include <functional>
#include <utility>

namespace cantora::platform {

class DirectMessageTarget final : public MessageTarget {
public:
    using Handler = std::function<std::intptr_t(std::uint32_t message, std::intptr_t wparam, std::intptr_t lparam)>;

    explicit DirectMessageTarget(Handler handler) : handler_(std::move(handler)) {}

    std::intptr_t send(std::uint32_t message, std::intptr_t wparam, std::intptr_t lparam) override
    {
        return handler_ ? handler_(message, wparam, lparam) : 0;
    }

private:
    Handler handler_;
};

}  // namespace cantora::platform
