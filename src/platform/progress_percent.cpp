/*
 * Computes progress percentages with integer arithmetic, and limits them to 0 to 100 for a
 * progress bar.
 */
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

std::int32_t progress_percent_for(std::int64_t output_time, std::int32_t duration_seconds, std::int64_t duration_us)
{
    const std::int64_t magnitude = output_time < 0 ? -output_time : output_time;
    if (duration_seconds > 0) {
        // Whole seconds, rounded down: 95500000 against 200 seconds gives 95 * 100 / 200 = 47. The
        // result may pass 100, which bar_position then cuts.
        const std::int64_t percent = magnitude / 1000000 * 100 / duration_seconds;
        return static_cast<std::int32_t>(std::min<std::int64_t>(percent, std::numeric_limits<std::int32_t>::max()));
    }
    if (duration_us > 0) {
        // Adding half the duration rounds to nearest: 2000000 of 3000000 gives 67. The 128-bit
        // type keeps the multiplication from overflowing, and this branch stops at 100.
        const __int128 scaled = (static_cast<__int128>(magnitude) * 100 + duration_us / 2) / duration_us;
        return static_cast<std::int32_t>(std::min<__int128>(scaled, 100));
    }
    return 0;
}

int bar_position(std::int32_t percent)
{
    return std::clamp<std::int32_t>(percent, 0, 100);
}

}  // namespace cantora::platform
