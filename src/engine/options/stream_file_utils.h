// Stream and file utilities shared by the input, output and filtergraph code
// once an option group has been applied.
//
// They keep no state: they read EngineSettings ("-y", "-n", "stdin") and the
// option dictionaries of an ArgumentGroup. Every message goes through av_log,
// except the overwrite question and its "-y"/"-n" conflict, which speak to the
// user on standard error. All run on the engine's thread.
#pragma once

#include "engine/ffmpeg_ptr.h"

#include <cstdio>
#include <vector>

namespace cantora::engine {

inline constexpr std::size_t kPresetPathSize = 1000;

// The entries of opts that apply to stream st of fmt (an output context means
// encoding, an input decoding), with their stream specifiers removed. Without
// a codec, the encoder/decoder registered for codec_id is used; when none is,
// every entry that matches the stream is kept. A key known only as the stream
// type's letter plus a codec option ("vb" for video) is kept without the
// letter. An invalid specifier gives an empty result.
Dictionary codec_options_for_stream(const Dictionary& opts, AVCodecID codec_id, AVFormatContext* fmt, AVStream* st,
                                    const AVCodec* codec);

// One dictionary per stream of an input, for probing; empty when it has none.
std::vector<Dictionary> probe_options_per_stream(AVFormatContext* fmt, const Dictionary& codec_opts);

// Whether the output file may be written: "-y" allows (unless "-n" is given
// too), an absent local file is allowed, an existing one is refused with
// "-n" or without standard-input interaction, else the user is asked.
// A refused file is never touched.
bool check_output_overwrite(const char* filename);

// Opens a ".preset" file for reading, building the tried path in path
// (kPresetPathSize bytes). Search order: CANTORA_DATADIR, HOME + "/.cantora",
// the executable's folder + "/presets"; in each "<name>.preset", then
// "<codec>-<name>.preset". A candidate that does not fit the buffer is
// skipped rather than cut. Null when none opens; the caller closes the file.
std::FILE* open_preset_file(char* path, const char* preset_name, bool is_path, const char* codec_name);

// Reads standard input up to a newline or its end; true if the first
// character was 'y' or 'Y'.
bool ask_yes_no();
// The same on another stream, for tests.
bool ask_yes_no(std::FILE* in);

// The stream's rotation in degrees, from its "rotate" tag or else its display
// matrix, normalised to [0, 360) (within a small tolerance).
double stream_rotation_degrees(const AVStream* st);

// "<file>: <error text>" at error level.
void log_file_error(const char* filename, int code);

}  // namespace cantora::engine
