#include "platform/progress_percent.h"

#include <algorithm>
#include <limits>

namespace cantora::platform {

std::int32_t progress_percent(std::int32_t elapsed_seconds, std::int32_t duration_seconds)
{
    if (duration_seconds <= 0)
        return 0;
    // In 64 bits so that elapsed × 100 cannot overflow.
    const std::int64_t value = std::int64_t{elapsed_seconds} * 100 / duration_seconds;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                               std::numeric_limits<std::int32_t>::max()));
}

int bar_position(std::int32_t percent)
{
    return std::clamp<std::int32_t>(percent, 0, 100);
}

}  // namespace cantora::platform
