// Handlers of the option table's handler rows that only set run-wide values
// or forward to other rows; the handlers that open files or make graphs live
// with that code (files/, filters/graph_options.h).
//
// Every handler takes (the group's FileOptions, or null for a global row; the
// key as written, ":" suffix included; the argument text) and returns 0 (or
// the 1/0 of a forward through apply_option_by_name) on success, else a
// negative code after logging why. Values set here live in EngineSettings
// (never reset) or EngineState (reset after every run). Run on the engine's
// thread during option parsing only.
#pragma once

#include "engine/state/file_options.h"
// The information and logging rows' handlers.
#include "engine/options/help.h"
#include "engine/options/listings.h"
#include "engine/options/logging.h"

namespace cantora::engine {

// Global rows.
int timelimit_option(FileOptions* options, const char* key, const char* arg);
int progress_option(FileOptions* options, const char* key, const char* arg);
int vsync_option(FileOptions* options, const char* key, const char* arg);
int sdp_file_option(FileOptions* options, const char* key, const char* arg);
int vstats_option(FileOptions* options, const char* key, const char* arg);
int vstats_file_option(FileOptions* options, const char* key, const char* arg);
int video_channel_option(FileOptions* options, const char* key, const char* arg);   // "vc"
int video_standard_option(FileOptions* options, const char* key, const char* arg);  // "tvstd"
int removed_sameq_option(FileOptions* options, const char* key, const char* arg);   // "sameq", "same_quant"

// Per-file rows.
int codec_shorthand_option(FileOptions* options, const char* key, const char* arg);   // "vcodec" ... "dcodec"
int frames_shorthand_option(FileOptions* options, const char* key, const char* arg);  // "vframes" ... "dframes"
int filter_shorthand_option(FileOptions* options, const char* key, const char* arg);  // "vf", "af"
int audio_quality_option(FileOptions* options, const char* key, const char* arg);     // "aq"
int qscale_option(FileOptions* options, const char* key, const char* arg);
int type_suffix_option(FileOptions* options, const char* key, const char* arg);  // "vtag", "absf", ...
// "b", "ab", "profile": straight into the group's codec dictionary.
int codec_dictionary_option(FileOptions* options, const char* key, const char* arg);
int timecode_option(FileOptions* options, const char* key, const char* arg);
int timestamp_option(FileOptions* options, const char* key, const char* arg);
int streamid_option(FileOptions* options, const char* key, const char* arg);
int channel_layout_option(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
