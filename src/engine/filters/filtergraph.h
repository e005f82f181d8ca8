// Filtergraphs: simple (one per encoded stream) and complex (-filter_complex).
#pragma once

#include "engine/ffmpeg_ptr.h"

namespace cantora::engine {

struct FilterGraphState {
    int position = 0;
};

}  // namespace cantora::engine
