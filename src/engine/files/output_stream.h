// Output streams: one per stream of every output file.
#pragma once

#include "engine/ffmpeg_ptr.h"

namespace cantora::engine {

struct OutputStreamState {
    int file_index = 0;
    int index = 0;
};

}  // namespace cantora::engine
