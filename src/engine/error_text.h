// The library's words for one of its negative error codes, for messages that
// the engine, the jobs, the tools and the tests show to people.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace cantora::engine {

inline std::string library_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace cantora::engine
