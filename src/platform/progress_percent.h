// The percent of the current conversion, as stored in ConversionControl and
// shown on a 0..100 bar.
#pragma once

#include <cstdint>

namespace cantora::platform {

// elapsed × 100 ÷ duration, truncating, not clamped: an output that runs
// longer than the input's stated duration gives more than 100. A duration of
// 0 or less (an input under one second, or an unknown duration) gives 0
// rather than a division by zero.
std::int32_t progress_percent(std::int32_t elapsed_seconds, std::int32_t duration_seconds);

// The percent the engine shows for an output time (µs) against the input's
// duration in whole seconds (elapsed seconds × 100 ÷ duration, not clamped)
// or, when that is 0, in µs (rounded, at most 100; 0 or less: unknown, 0).
std::int32_t progress_percent_for(std::int64_t output_time, std::int32_t duration_seconds, std::int64_t duration_us);

// The position a 0..100 bar shows for a percent: the nearest end when the
// percent lies outside.
int bar_position(std::int32_t percent);

}  // namespace cantora::platform
