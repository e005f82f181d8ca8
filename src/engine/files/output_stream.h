// Output streams: one per stream of every output file.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/options/file_options.h"

namespace cantora::engine {

struct OutputStreamState {
    int file_index = 0;
    int index = 0;
};

// Handler of "-apre", "-vpre", "-spre" and "-fpre".
int apply_preset_option(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
