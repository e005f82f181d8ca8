// Opened inputs and their streams.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/options/file_options.h"

namespace cantora::engine {

struct InputFileState {
    InputContextPtr ctx;
};

struct InputStreamState {
    int file_index = 0;
    AVStream* st = nullptr;
};

// Opens one input group's file (handler of the "input" kind of open_file_groups).
int open_input(FileOptions& options, const char* filename);

}  // namespace cantora::engine
