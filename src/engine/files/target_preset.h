// The "-target" disc presets: vcd, svcd, dvd and dv/dv50, for the PAL, NTSC
// or NTSC-film norm ("pal-", "ntsc-", "film-" prefix, else guessed from the
// video frame rates of the inputs already opened).
//
// A preset creates nothing: it writes the same FileOptions entries that the
// matching options would at this place of the command line (codecs, size,
// rate, pixel format, sample rate, channels, container, -muxpreload), and
// merges its codec and muxer defaults (bit rates, GOP, packet size, mux rate)
// into the group's option dictionaries without replacing keys the group
// already holds. So later options win over the option-like settings and any
// codec or muxer option of the group wins over the defaults.
#pragma once

#include "engine/state/file_options.h"

namespace cantora::engine {

enum class TargetNorm { PAL = 0, NTSC = 1, FILM = 2 };

// Handler of "-target": 0, -1 (norm not determined) or AVERROR(EINVAL)
// (unknown target name; nothing applied).
int apply_target_preset(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
