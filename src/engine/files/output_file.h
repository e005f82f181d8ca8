// Opened outputs.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/options/file_options.h"

namespace cantora::engine {

struct OutputFileState {
    OutputContextPtr ctx;
};

// Opens one output group's file (handler of the "output" kind of open_file_groups).
int open_output(FileOptions& options, const char* filename);

// Handlers of "-map", "-map_channel" and "-attach".
int parse_map_option(FileOptions* options, const char* key, const char* arg);
int parse_channel_map_option(FileOptions* options, const char* key, const char* arg);
int parse_attach_option(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
