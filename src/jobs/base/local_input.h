// Opening a file as the media library's input, as a local file only: a
// crafted input (a playlist, say) must not make a reader reach the network or
// another protocol. Shared by the probe, the analysis and the read-back.
#pragma once

#include "engine/ffmpeg_ptr.h"

#include <string>

namespace cantora::jobs {

// The library's code on failure; input holds the opened context otherwise.
int open_local_input(const std::string& path, engine::InputContextPtr& input);

}  // namespace cantora::jobs
