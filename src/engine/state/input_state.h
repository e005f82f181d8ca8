// The records of opened inputs and their streams.
//
// Input stream k of file n is engine_state().input_streams[first_stream_index
// + k]; records are never removed during a run.
//
// The records own their library objects (demuxer, decoder context, frames,
// option dictionaries, held subtitle); engine_cleanup releases them simply by
// clearing the lists. The filter pads in InputStreamState::filter_pads belong
// to their filtergraphs (filtergraph_state.h) and are not owned here.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace cantora::engine {

struct InputFilterPad;

struct InputFileState {
    InputContextPtr ctx;
    int at_end = 0;       // end reached and decoders drained (transcoding loop)
    int would_block = 0;  // the last read answered try-again (transcoding loop)
    int first_stream_index = 0;
    std::int64_t input_ts_offset = 0;   // -itsoffset
    std::int64_t timestamp_offset = 0;  // added to every timestamp read
    std::int64_t last_decode_time = 0;  // of the last packet that had one
    std::int64_t start_time = AV_NOPTS_VALUE;  // -ss after the -sseof adjustment
    std::int64_t recording_time = kNoLimit;    // -t
    int stream_count = 0;         // the demuxer's stream count at open
    int warned_stream_count = 0;  // streams beyond stream_count already warned about
    int rate_emulation = 0;       // -re
    int accurate_seek = 1;
    int end_reported = 0;  // the input end observer has heard of this file's end (transcoding loop)
};

// An AVChannelLayout with value semantics (custom-order layouts own a map).
class ChannelLayout {
public:
    ChannelLayout() = default;
    ~ChannelLayout() { av_channel_layout_uninit(&layout_); }
    ChannelLayout(const ChannelLayout& other) { av_channel_layout_copy(&layout_, &other.layout_); }
    ChannelLayout& operator=(const ChannelLayout& other)
    {
        if (this != &other)
            av_channel_layout_copy(&layout_, &other.layout_);
        return *this;
    }
    // Copies the library's layout; false when it could not (out of memory).
    bool assign(const AVChannelLayout& layout) { return av_channel_layout_copy(&layout_, &layout) >= 0; }
    const AVChannelLayout& get() const { return layout_; }
    bool operator==(const ChannelLayout& other) const { return !av_channel_layout_compare(&layout_, &other.layout_); }

private:
    AVChannelLayout layout_{};
};

// The parameters of the last decoded frame; the graph sources are built from
// them and a decoded frame that differs makes its graphs be rebuilt.
struct FrameParams {
    // video
    int width = 0;
    int height = 0;
    int pix_fmt = AV_PIX_FMT_NONE;
    // audio
    int sample_fmt = AV_SAMPLE_FMT_NONE;
    int sample_rate = 0;
    int channels = 0;
    ChannelLayout ch_layout;
};

// The decoding-needed bits of an input stream.
enum DecodeNeed : int {
    DecodeForOutput = 1,  // an encoded output stream takes the stream
    DecodeForGraph = 2,   // a filtergraph input is bound to it
};

// A decoded subtitle held back by -fix_sub_duration.
struct HeldSubtitle {
    HeldSubtitle() = default;
    ~HeldSubtitle() { release(); }
    HeldSubtitle(const HeldSubtitle&) = delete;
    HeldSubtitle& operator=(const HeldSubtitle&) = delete;
    void release()
    {
        if (got_output)
            avsubtitle_free(&subtitle);
        got_output = 0;
    }

    int got_output = 0;
    int ret = 0;
    AVSubtitle subtitle{};
};

struct InputStreamState {
    // Set up by open_input.
    int file_index = 0;
    AVStream* st = nullptr;  // owned by the demuxer
    int discarded = 1;       // packets ignored until an output or a graph takes the stream
    int user_discard = AVDISCARD_NONE;  // -discard
    int decoding_needed = 0;            // DecodeNeed bits
    CodecContextPtr dec_ctx;
    const AVCodec* dec = nullptr;
    std::int64_t rescale_residue = AV_NOPTS_VALUE;
    double ts_scale = 1.0;  // -itsscale
    Dictionary decoder_opts;
    AVRational forced_frame_rate{0, 0};  // input -r
    int top_field_first = -1;
    int guess_layout_max = 2147483647;
    int autorotate = 1;
    FrameParams current_frame_params;
    int fix_sub_duration = 0;
    int reinit_filters = -1;
    int hwaccel = 0;  // 0 none, 1 automatic
    std::string hwaccel_device;

    // Run-time state of the transcoding (decode, loop, set-up).
    int first_seen = 0;
    std::int64_t decode_time = AV_NOPTS_VALUE;
    std::int64_t predicted_decode_time = AV_NOPTS_VALUE;
    std::int64_t present_time = AV_NOPTS_VALUE;
    std::int64_t predicted_present_time = AV_NOPTS_VALUE;
    std::int64_t rate_emulation_start = 0;  // clock at set-up, for -re
    int wrap_correction_done = 0;
    // Set while the stream still delivers packets from before its file's
    // latest timestamp jump (a demuxer's parser holds a packet back, so the
    // stream that meets a joint first is ahead of the others): the offset its
    // packets keep until the stream meets the jump itself.
    std::int64_t offset_before_jump = AV_NOPTS_VALUE;
    int multi_frame_warned = 0;
    // The largest pts (dts when a packet has none) read, in st->time_base, as
    // the demuxer gave it; AV_NOPTS_VALUE (the smallest value) until one comes.
    std::int64_t latest_read_time = AV_NOPTS_VALUE;

    FramePtr decoded_frame;  // allocated on first use

    HeldSubtitle prev_sub;
    FramePtr canvas_frame;  // subtitle picture canvas
    std::int64_t canvas_last_pts = AV_NOPTS_VALUE;
    std::int64_t canvas_end_pts = AV_NOPTS_VALUE;
    int canvas_width = 0;
    int canvas_height = 0;

    std::vector<InputFilterPad*> filter_pads;  // the graph inputs this stream feeds

    // statistics
    std::uint64_t data_size = 0;
    std::uint64_t packet_count = 0;
    std::uint64_t frames_decoded = 0;
    std::uint64_t samples_decoded = 0;
};

}  // namespace cantora::engine
