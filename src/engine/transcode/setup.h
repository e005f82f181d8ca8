// The transcoding set-up: everything between the opened files and the loop.
//
// setup_transcoding runs once per run, after every input and output is open
// and the complex graphs are built. It settles each output stream's coding
// parameters (copied from the input for a stream copy, read from the output
// of its graph for an encoding), builds the simple graphs, opens encoders and
// decoders, writes every header, logs the output formats and the "Stream
// mapping:" block, and stores the input's duration in whole seconds in
// ConversionControl for the progress display (0 when it is not known).
// Returns 0, or a negative code after logging why; encoders opened so far
// stay with their records for the clean-up. An experimental codec the
// library refuses ends the process with status 1. Engine thread only.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace cantora::engine {

struct FilterGraphState;
struct OutputFileState;
struct OutputStreamState;

int setup_transcoding();

// Each fills error (for the log after the mapping dump) when it fails.
int open_encoder(OutputStreamState& ost, std::string& error);
int open_decoder(int input_stream_index, std::string& error);

// Decoder callback: the first offered format that is not a hardware one.
AVPixelFormat pick_software_format(AVCodecContext* ctx, const AVPixelFormat* formats);

// "-force_key_frames" times ("1.5,chapters-0.1,...") into the stream's sorted
// forced key-frame times, in the encoder's time base.
void parse_key_frame_times(const char* text, OutputStreamState& ost, AVCodecContext* enc);

// The "encoder" tag of an encoded stream ("Lavc59.37.100 mpeg2video").
void tag_encoder_metadata(OutputFileState& of, OutputStreamState& ost);

// A "pan" filter of the graph that names an input channel its input lacks
// ("c3" of a two-channel input) fails with AVERROR(EINVAL) after a message;
// the library would silently leave that channel out.
int check_graph_channel_references(const FilterGraphState& graph);

void dump_stream_mapping();
void write_sdp();

}  // namespace cantora::engine
