// Decoding and the feed of the filtergraphs.
//
// handle_input_packet takes one demuxed packet of an input stream (or none at
// the end of its input), keeps the stream's timestamp predictions, decodes it
// when the stream is decoded and pushes every decoded frame into each graph
// input the stream feeds, and hands the packet to the stream-copy outputs
// that take the stream. Decoders use send/receive: a packet is sent once and
// frames are received until the decoder wants more; at the end an empty
// packet is sent and each call takes at most one more frame (the caller calls
// again until none comes), then the graph inputs are marked finished.
// Decoded frames whose parameters changed rebuild the graphs the stream
// feeds. Every received frame counts as one successful decode, every failed
// send or receive as one error, in the run's and the cumulative counts.
// Engine thread only.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

namespace cantora::engine {

struct InputStreamState;

// Number of frames the last decode produced (0 or 1), or a negative error.
// pkt is the loop's packet: its times may be rewritten; null means the end.
int handle_input_packet(InputStreamState& ist, AVPacket* pkt);

// One decode of each kind: sends pkt while send_pending (null pkt: the end
// marker; a full decoder keeps it pending), then takes at most one frame.
// 0 or a negative error; *got_output tells whether a frame (or subtitle)
// came out, *decode_failed whether the decoder itself failed.
int decode_audio_packet(InputStreamState& ist, AVPacket* pkt, bool& send_pending, int* got_output, bool* decode_failed);
int decode_video_packet(InputStreamState& ist, AVPacket* pkt, bool& send_pending, int* got_output, bool* decode_failed);
int decode_subtitle_packet(InputStreamState& ist, AVPacket* pkt, int* got_output, bool* decode_failed);

// Keeps the subtitle pictures of ist's file moving with the other streams:
// pts is a packet's presentation time in ist's time base.
void subtitle_canvas_heartbeat(InputStreamState& ist, std::int64_t pts);

}  // namespace cantora::engine
