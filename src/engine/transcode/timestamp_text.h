// Timestamps as the "-debug_ts" lines and the benchmark marks print them.
//
// A time is "%lld" or "NOPTS" when unset; a time in seconds is "%.6g" of the
// time times its time base, or "NOPTS". Each text fits 32 characters.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <cinttypes>
#include <cstdio>

namespace cantora::engine {

struct TimestampText {
    char text[32];
    const char* c_str() const { return text; }
};

inline TimestampText ts_text(std::int64_t ts)
{
    TimestampText out{};
    if (ts == AV_NOPTS_VALUE)
        std::snprintf(out.text, sizeof out.text, "NOPTS");
    else
        std::snprintf(out.text, sizeof out.text, "%" PRId64, ts);
    return out;
}

inline TimestampText ts_time_text(std::int64_t ts, AVRational time_base)
{
    TimestampText out{};
    if (ts == AV_NOPTS_VALUE)
        std::snprintf(out.text, sizeof out.text, "NOPTS");
    else
        std::snprintf(out.text, sizeof out.text, "%.6g", av_q2d(time_base) * static_cast<double>(ts));
    return out;
}

// Rescales a time between time bases, keeping an unset time unset.
inline std::int64_t rescale_ts_or_unset(std::int64_t ts, AVRational from, AVRational to)
{
    return ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, from, to);
}

inline constexpr AVRational kMicroseconds{1, AV_TIME_BASE};

}  // namespace cantora::engine
