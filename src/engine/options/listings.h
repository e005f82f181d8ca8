// The information listings: what the linked media libraries can do.
//
// Each handler prints on standard output and succeeds; its option carries
// ExitAfter, so the parse then ends with -1. "sources" and "sinks" take an
// optional "devicename[,opt1=val1[:opt2=val2...]]" (an empty text counts as
// none) and set the log level to error while they ask the devices,
// restoring it afterwards.
#pragma once

#include "engine/state/file_options.h"

extern "C" {
#include <libavcodec/codec.h>
#include <libavutil/avutil.h>
}

#include <vector>

namespace cantora::engine {

// "V", "A", "D", "S", "T" or "?" for a media type.
char media_type_letter(AVMediaType type);
// The decoders (or encoders) of one codec id, in the libraries' order.
std::vector<const AVCodec*> codecs_of(AVCodecID id, bool encoders);

int show_formats(FileOptions* options, const char* key, const char* arg);
int show_devices(FileOptions* options, const char* key, const char* arg);
int show_codecs(FileOptions* options, const char* key, const char* arg);
int show_decoders(FileOptions* options, const char* key, const char* arg);
int show_encoders(FileOptions* options, const char* key, const char* arg);
int show_bsfs(FileOptions* options, const char* key, const char* arg);
int show_protocols(FileOptions* options, const char* key, const char* arg);
int show_filters(FileOptions* options, const char* key, const char* arg);
int show_pix_fmts(FileOptions* options, const char* key, const char* arg);
int show_layouts(FileOptions* options, const char* key, const char* arg);
int show_sample_fmts(FileOptions* options, const char* key, const char* arg);
int show_colors(FileOptions* options, const char* key, const char* arg);
int show_sources(FileOptions* options, const char* key, const char* arg);
int show_sinks(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
