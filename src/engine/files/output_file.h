// Opened outputs.
#pragma once

#include "engine/ffmpeg_ptr.h"

namespace cantora::engine {

struct OutputFileState {
    OutputContextPtr ctx;
};

}  // namespace cantora::engine
