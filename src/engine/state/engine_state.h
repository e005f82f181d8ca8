// The engine's process-wide records.
//
// EngineState holds the lists and counters of the current run; engine_cleanup
// empties it after every run, except the fields marked "kept" below.
// EngineSettings holds the values of the global options: never reset, so a
// value given in one run holds for every later run in the process.
// Only one run may be active per process; the signal handlers
// (control/termination.h) touch only the atomics.
//
// The record types are complete in input_state.h, output_state.h and
// filtergraph_state.h; nothing here does more than build and release them.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "platform/message_target.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cantora::engine {

struct InputFileState;
struct InputStreamState;
struct OutputFileState;
struct OutputStreamState;
struct FilterGraphState;

struct EngineSettings {
    int y = 0;
    int n = 0;
    int ignore_unknown = 0;
    int copy_unknown = 0;
    int override_ffserver = 0;
    int stats = -1;
    int hide_banner = 0;
    int isync = 0;
    int stdin_interaction = 1;  // "stdin"
    int benchmark = 0;
    int benchmark_all = 0;
    int dump = 0;
    int hex = 0;
    int xerror = 0;
    int debug_ts = 0;
    int copyts = 0;
    int start_at_zero = 0;
    int intra = 0;
    int psnr = 0;
    int deinterlace = 0;
    int qphist = 0;
    int async = 0;
    int copytb = -1;
    int bits_per_raw_sample = 0;
    int vol = 256;
    float max_error_rate = 2.0f / 3;
    float frame_drop_threshold = 0;
    float adrift_threshold = 0.1f;
    float dts_delta_threshold = 10;
    float dts_error_threshold = 3600 * 30;

    // Written by handlers rather than by value rows.
    int vsync = -1;  // automatic
    std::string sdp_file;
    int input_stream_potentially_available = 0;
};

EngineSettings& engine_settings();

struct EngineState {
    EngineState();
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    std::vector<std::unique_ptr<InputFileState>> input_files;
    std::vector<std::unique_ptr<InputStreamState>> input_streams;
    std::vector<std::unique_ptr<OutputFileState>> output_files;
    std::vector<std::unique_ptr<OutputStreamState>> output_streams;
    std::vector<std::unique_ptr<FilterGraphState>> graph_filters;

    platform::MessageTarget* progress_window = nullptr;  // kept
    IoContextPtr progress_target;
    int duplicated_frames = 0;
    int dropped_frames = 0;
    int detached_mode = 0;
    int setup_done = 0;  // kept
    std::atomic<int> received_signal{0};   // kept
    std::atomic<int> signal_count{0};      // kept
    std::atomic<int> engine_finished{0};
    int failure_status = 0;  // kept
    // Frames decoded without error [0] and decode errors [1], added up over
    // every run of the process (kept): for reports only, never for a decision.
    std::uint64_t decode_counts[2] = {0, 0};
    // The same for the current run only, zeroed by engine_cleanup with the
    // other per-run counts. The decode-error-rate test reads these, so one bad
    // file in a batch cannot fail the good files after it, nor a long batch
    // hide a bad one.
    std::uint64_t run_decode_counts[2] = {0, 0};

    // Counts one decode call that produced output (error false) or failed.
    void count_decode_result(bool error)
    {
        ++decode_counts[error ? 1 : 0];
        ++run_decode_counts[error ? 1 : 0];
    }
    std::string video_stats_path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> video_stats_file{nullptr, &std::fclose};
    std::vector<std::uint8_t> subtitle_buffer;
    std::int32_t benchmark_start = 0;  // kept
};

EngineState& engine_state();

}  // namespace cantora::engine
