// Opened inputs and their streams.
#pragma once

#include "engine/ffmpeg_ptr.h"

namespace cantora::engine {

struct InputFileState {
    InputContextPtr ctx;
};

struct InputStreamState {
    int file_index = 0;
    AVStream* st = nullptr;
};

}  // namespace cantora::engine
