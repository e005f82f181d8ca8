// What every fuzz target does once before its first input: log lines are
// still formatted (a bad format argument would show) but go nowhere, unless
// CANTORA_FUZZ_LOG is set.
#pragma once

#include "support/fuzz_inputs.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace cantora::fuzz {

inline void formatting_sink(void*, int level, const char* format, std::va_list args)
{
    if (level > av_log_get_level())
        return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
}

inline void set_up_target()
{
    if (!std::getenv("CANTORA_FUZZ_LOG")) {
        av_log_set_level(AV_LOG_VERBOSE);
        av_log_set_callback(formatting_sink);
    }
}

}  // namespace cantora::fuzz
