// Opened inputs and their streams.
//
// open_input() opens one input group's file, describes it on the log and
// appends one InputFileState and one InputStreamState per stream to
// engine_state() (the records: state/input_state.h). On failure open_input
// leaves the lists as it found them and everything it created is released.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"
#include "engine/state/input_state.h"

#include <vector>

namespace cantora::engine {

// Opens one input group's file (handler of the "input" kind of open_file_groups).
// 0, or a negative code after the failure was logged.
int open_input(FileOptions& options, const char* filename);

// The decoder for a stream into *decoder: the per-stream "-c" name (which also
// forces the stream's codec id), else the library's decoder for its codec id
// (may be null: the stream can then only be copied). 0, or -1 when a name does
// not resolve or a specifier is invalid.
int pick_decoder(const FileOptions& options, AVFormatContext* fmt, AVStream* st, const AVCodec** decoder);

// An encoder or decoder by name, or through a codec description of that name;
// null after "Unknown %s '%s'" or "Invalid %s type '%s'".
const AVCodec* find_codec_by_name(const char* name, AVMediaType type, bool encoder);

// Reports the group's codec options (named without their specifiers) that no
// stream of the file took: a warning each, or an error and -1 for the first
// that is no option of this side (decoding for an input, encoding for an
// output). An output leaves "gop_timecode" unreported.
int check_unused_codec_options(const Dictionary& group_options, const std::vector<const Dictionary*>& stream_options,
                               bool output, int file_index, const char* filename);

// -dump_attachment: writes the stream's extradata to filename, or to the last
// path component of its "filename" tag when filename is empty.
void write_attachment_file(AVStream* st, int file_index, const char* filename);

// Gives a decoder context without a channel layout the default layout of its
// channel count (unless that count passes -guess_layout_max). 1 if the decoder
// has or got a layout, 0 if not.
int guess_channel_layout(InputStreamState& ist);

}  // namespace cantora::engine
