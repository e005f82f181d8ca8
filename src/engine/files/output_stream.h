// Output streams: one per stream of every output file.
//
// Streams are created while an output file is opened (output_file.h), in the
// order of the -map requests or of the automatic selection, by a complex
// filtergraph output (bind_output_pad) or by -attach. Creating one adds a
// stream to the muxer, appends an OutputStreamState (state/output_state.h) to
// engine_state(), chooses the encoder (or stream copy) and records every
// per-stream option of the group; nothing is opened here. The transcoding
// set-up opens the encoders, builds the filtergraphs and writes the headers
// from these values. Engine thread only.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"
#include "engine/state/output_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cantora::engine {

struct InputStreamState;

// Creation; each returns the new record (already in engine_state()) or null
// after logging why. source_index is an input stream index or -1.
OutputStreamState* create_output_stream(FileOptions& o, AVFormatContext* oc, AVMediaType type, int source_index);
OutputStreamState* create_video_output(FileOptions& o, AVFormatContext* oc, int source_index);
OutputStreamState* create_audio_output(FileOptions& o, AVFormatContext* oc, int source_index);
OutputStreamState* create_subtitle_output(FileOptions& o, AVFormatContext* oc, int source_index);
OutputStreamState* create_data_output(FileOptions& o, AVFormatContext* oc, int source_index);
OutputStreamState* create_attachment_output(FileOptions& o, AVFormatContext* oc, int source_index);

// Creates the output stream that a complex graph's output feeds, in the
// output file being opened (the last one). 0 or AVERROR(EINVAL).
int bind_output_pad(OutputFilterPad& pad, FileOptions& options, OutputFileState& file);

// The input stream that feeds ost directly; null when it has none (a graph
// output without a single source, an attachment).
InputStreamState* source_stream(const OutputStreamState& ost);

// -c for the stream (the last matching entry), else the container's default.
int pick_encoder(FileOptions& o, AVFormatContext* oc, OutputStreamState& ost);

// ".avpreset" lookup for -pre; null when no candidate opens.
IoContextPtr open_avpreset_file(const char* preset_name, const char* encoder_name);
// One line without its line feed; false at the end of the file.
bool read_preset_line(AVIOContext* io, std::string& line);

// Handler of "-apre", "-vpre", "-spre" and "-fpre": 0 or -1.
int apply_preset_file(FileOptions* o, const char* key, const char* arg);

// Up to 64 comma-separated coefficients; missing ones are 0 (after a message).
std::vector<std::uint16_t> parse_matrix(const char* text);

// The whole file through the library's I/O; 0, or a negative code after
// "Error opening file %s.".
int read_text_file(const char* filename, std::string& contents);

}  // namespace cantora::engine
