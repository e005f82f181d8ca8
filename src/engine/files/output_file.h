// Output files and stream mapping.
//
// open_output turns one output group into an opened output: the muxer for
// -f (or guessed from the name), its streams in the order of the -map
// requests (or the automatic choice of the best video, the best audio, a
// subtitle and data streams), attachments, the overwrite check, the opened
// file, muxer timing, chapters and metadata. Inputs and the complex graphs'
// pads must exist before (every -map is checked against real streams when it
// is parsed). The records (state/output_state.h) go to engine_state() and
// live until engine_cleanup; the header is written later by the transcoding
// set-up.
// An output that is the same file as an opened input is refused.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"
#include "engine/state/output_state.h"

namespace cantora::engine {

struct InputFileState;

// Opens one output group's file (the "output" kind of open_file_groups).
// 0, or -1 after logging why (the library's code where it gave one).
int open_output(FileOptions& options, const char* filename);

// Handlers of "-map", "-map_channel" and "-attach".
int parse_map_option(FileOptions* options, const char* key, const char* arg);
int parse_channel_map_option(FileOptions* options, const char* key, const char* arg);
int parse_attach_option(FileOptions* options, const char* key, const char* arg);

// A metadata specifier: "" or "g" (global), "s[:stream_spec]", "c:N"
// (chapter), "p:N" (program). Gives the type letter ('g' for ""), the index
// and the stream specifier ("" when none). 0 or -1 after a message.
int parse_metadata_specifier(const char* text, char* type, int* index, const char** stream_spec);

// -map_metadata: copies the metadata named by inspec (of ic; null: no input,
// which only switches off the automatic copies) into the place outspec names
// in oc, without overwriting. 0 or -1.
int apply_metadata_map(const char* outspec, const char* inspec, AVFormatContext* oc, AVFormatContext* ic,
                       FileOptions& o);

// Copies the input's chapters that fall into the output's time window. 0 or
// AVERROR(ENOMEM).
int copy_input_chapters(const InputFileState& ifile, OutputFileState& ofile, bool copy_metadata);

}  // namespace cantora::engine
