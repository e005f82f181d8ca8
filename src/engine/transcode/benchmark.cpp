/*
 * Logs the user CPU time spent between two calls when the setting is on; each such call makes its
 * own reading the base of the next.
 */
#include "engine/transcode/benchmark.h"

#include "engine/control/termination.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace cantora::engine {

void benchmark_mark(const char* label_format, ...)
{
    if (!engine_settings().benchmark_all)
        return;
    EngineState& state = engine_state();
    const std::int64_t now = user_cpu_time();
    if (label_format) {
        char label[1024];
        va_list args;
        va_start(args, label_format);
        // A label longer than 1023 characters is cut short.
        std::vsnprintf(label, sizeof label, label_format, args);
        va_end(args);
        // The base keeps only the low 32 bits; unsigned arithmetic bridges a wrap.
        const std::uint32_t spent = static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(state.benchmark_start);
        av_log(nullptr, AV_LOG_INFO, "bench: %8" PRIu64 " %s \n", static_cast<std::uint64_t>(spent), label);
    }
    // Going through unsigned keeps the low 32 bits, which the subtraction above relies on.
    state.benchmark_start = static_cast<std::int32_t>(static_cast<std::uint32_t>(now));
}

}  // namespace cantora::engine
