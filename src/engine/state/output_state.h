// The records of output files and their streams.
//
// An OutputFileState and its OutputStreamStates are appended to
// engine_state() while the output is opened (files/output_file.h,
// files/output_stream.h); the transcoding set-up, the loop and the packet
// writing keep the run-time fields up to date. Each record owns its library
// objects; engine_cleanup releases them by clearing the lists. Engine thread
// only.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"

extern "C" {
#include <libavutil/eval.h>
}

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace cantora::engine {

struct InputStreamState;
struct OutputFilterPad;

struct OutputFileState {
    OutputContextPtr ctx;
    Dictionary opts;  // muxer options: the group's format options, consumed by the file opening and the header
    int first_output_stream = 0;  // index of its first stream in engine_state().output_streams
    std::int64_t recording_time = kNoLimit;  // µs; -t after the -to rule
    std::int64_t start_time = AV_NOPTS_VALUE; // µs; -ss
    std::uint64_t limit_filesize = std::numeric_limits<std::uint64_t>::max();  // -fs
    int shortest = 0;
};

struct ExprDeleter {
    void operator()(AVExpr* e) const { av_expr_free(e); }
};
using ExprPtr = std::unique_ptr<AVExpr, ExprDeleter>;
using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Bits of OutputStreamState::finished.
enum OutputFinished : int { EncoderFinished = 1, MuxerFinished = 2 };

// Names of the constants of a -force_key_frames "expr:" expression, in the
// order of OutputStreamState::forced_kf_expr_values.
enum ForcedKeyFrameValue { KfN, KfNForced, KfPrevForcedN, KfPrevForcedT, KfT, KfValueCount };

struct OutputStreamState {
    OutputStreamState() = default;
    ~OutputStreamState();
    OutputStreamState(const OutputStreamState&) = delete;
    OutputStreamState& operator=(const OutputStreamState&) = delete;

    // ---- set up when the stream is created --------------------------------
    int file_index = 0;    // index of the owning OutputFileState
    int index = 0;         // index within its output file
    int source_index = -1; // InputStreamState index; -1: fed by a complex graph or an attachment
    AVStream* st = nullptr;  // owned by the muxer context
    int encoding_needed = 0;  // 1 unless stream copy (set when the file is opened)
    InputStreamState* sync_ist = nullptr;  // the source, or the -map sync stream
    std::int64_t last_mux_time = AV_NOPTS_VALUE;  // dts of the last written packet, stream time base

    // -bsf: one chained context made from the whole text (its input
    // parameters are set and it is initialised at set-up); names in order for
    // messages; arguments by filter name.
    BsfPtr bsf_ctx;
    std::vector<std::string> bsf_names;
    Dictionary bsf_args;

    // The encoder's context. For a stream copy it holds no codec; the
    // "flags" codec option of the group is applied to it and the copy
    // parameters may be assembled in it.
    CodecContextPtr enc_ctx;
    const AVCodec* enc = nullptr;  // null for stream copy

    std::int64_t max_frames = INT64_MAX;
    AVRational frame_rate{0, 0};       // video: -r
    int force_fps = 0;
    int top_field_first = -1;
    int rotate_overridden = 0;         // -metadata set "rotate" on this stream
    AVRational frame_aspect_ratio{0, 0};  // video: -aspect
    std::string forced_keyframes;      // video: -force_key_frames text
    std::vector<int> audio_channels_map;  // -map_channel; -1 = silent channel
    std::string logfile_prefix;        // -passlogfile
    FilePtr logfile{nullptr, &std::fclose};  // pass-1 statistics, when written by us

    OutputFilterPad* graph_pad = nullptr;  // set by bind_output_pad / make_simple_graph
    std::string avfilter;         // simple graph text: -filter, the script's contents, "null"/"anull"
    std::string filters;          // raw -filter text
    std::string filters_script;   // raw -filter_script file name
    int sws_flags = 0;
    Dictionary encoder_opts;
    Dictionary swr_opts;
    std::string apad;             // audio: -apad arguments

    int finished = 0;             // OutputFinished bits
    int stream_copy = 0;
    std::string attachment_filename;
    int copy_initial_nonkeyframes = 0;
    int copy_prior_start = -1;
    std::string disposition;
    int keep_pix_fmt = 0;

    // ---- run time: loop, encoding, packet writing -------------------------
    int waiting_for_input = 0;      // the input that would feed it said try-again
    std::int64_t sync_counter = 0;  // video: next frame number in encoder tb; audio: next sample
    int frame_count = 0;            // pictures encoded (video), packets otherwise
    int last_kept_counts[3] = {0, 0, 0};  // repeats of the last three sync decisions, newest first
    int prev_was_dropped = 0;
    int last_dropped = 0;           // frames dropped by the last sync decision (for reports)
    FramePtr previous_picture;      // last picture handed to the video encoder
    FramePtr filtered_frame;        // reused for every frame taken from the graph sink

    // Forced key frames: sorted times in encoder time base, or an expression.
    std::vector<std::int64_t> forced_kf_times;
    int forced_kf_index = 0;
    ExprPtr forced_kf_expr;
    double forced_kf_expr_values[KfValueCount] = {};

    // Stream copy: the parser created at set-up and the context it needs.
    ParserPtr parser;
    CodecContextPtr parser_ctx;

    // Statistics.
    std::uint64_t data_size = 0;
    std::uint64_t packets_written = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t samples_encoded = 0;
    int quality = 0;          // lambda of the last coded picture
    int pict_type = 0;        // AVPictureType of the last coded picture
    std::int64_t error[4] = {-1, -1, -1, -1};
};

}  // namespace cantora::engine
