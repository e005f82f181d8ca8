// Encoding, video sync and packet writing.
//
// Filtered frames are taken from the graph sinks (drain_graph_outputs). For
// video the sync decides per picture how often it is encoded (0 drops it,
// more than 1 duplicates it) so the output keeps its frame rate; audio frames
// are encoded as they come; stream copies get their packets rebased
// (copy_packet). Every packet reaches its muxer through emit_packet, which
// repairs decoding times for strict muxers before the interleaving write.
// Encoders use send/receive: a frame is sent once and packets are received
// until the encoder wants more; drain_encoders sends the end and receives
// until the end at the close of the run.
//
// A failed write marks the run failed (EngineState::failure_status) and
// finishes the outputs so the loop ends soon. A non-monotonous decoding time
// under "-xerror" aborts the run: run_aborted() then answers true and the
// loop must stop at once, writing nothing more. Engine thread only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace cantora::engine {

struct InputStreamState;
struct OutputFileState;
struct OutputStreamState;

// Prepares the run's packet holders and clears the abort mark; releases them.
int begin_encoding_run();
void end_encoding_run();
bool run_aborted();

// Takes every frame the graph sinks hold, without asking the graphs for more,
// and encodes it. With flush, a video sink that has ended gets the final sync
// decision. 0, or AVERROR(ENOMEM).
int drain_graph_outputs(bool flush);

// picture null: end of stream. exact_time is the picture's time in encoder
// time base units, with fractions.
void encode_video_frame(OutputFileState& of, OutputStreamState& ost, AVFrame* picture, double exact_time);
void encode_audio_frame(OutputFileState& of, OutputStreamState& ost, AVFrame* frame);
void encode_subtitle(OutputFileState& of, OutputStreamState& ost, InputStreamState& ist, AVSubtitle* sub);

// Writes pkt (its times in the stream's time base) and leaves it empty.
void emit_packet(OutputFileState& of, AVPacket* pkt, OutputStreamState& ost);

// Stream copy of one input packet.
void copy_packet(InputStreamState& ist, OutputStreamState& ost, const AVPacket* pkt);

// Sends the end to every encoder and writes what comes out.
void drain_encoders();

void finish_encoding(OutputStreamState& ost);
void finish_stream(OutputStreamState& ost);

// One line per encoded picture into the "-vstats" file.
void write_video_stats(OutputStreamState& ost, int frame_size);

}  // namespace cantora::engine
