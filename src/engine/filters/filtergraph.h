// Filtergraphs: simple (one per encoded stream) and complex (-filter_complex).
#pragma once

#include "engine/ffmpeg_ptr.h"

namespace cantora::engine {

struct FilterGraphState {
    int position = 0;
};

// Appends a complex filtergraph with this description to the run.
int append_complex_graph(const char* description);

}  // namespace cantora::engine
