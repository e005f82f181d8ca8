// The "-target" disc presets (vcd, svcd, dvd, dv, dv50 with a pal/ntsc/film norm).
#pragma once

#include "engine/options/file_options.h"

namespace cantora::engine {

int apply_target_preset(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
