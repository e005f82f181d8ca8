#include "engine/transcode/engine_entry.h"

#include "engine/control/termination.h"
#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/options/device_library.h"
#include "engine/options/help.h"
#include "engine/options/logging.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/loop.h"
#include "engine/transcode/option_table.h"
#include "platform/conversion_control.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace cantora::engine {

namespace {

// The caller's, kept across runs until it removes it.
InputEndObserver g_input_end_observer;

// Logs the failed stage, then the library's text for its code (which
// completes the stage's line where the stage's text leaves it open).
int stage_failed(const char* stage, int code)
{
    av_log(nullptr, AV_LOG_FATAL, "%s", stage);
    av_log(nullptr, AV_LOG_FATAL, "%s\n", library_error_text(code).c_str());
    return code;
}

// An information option ends the parse with -1 once it has printed; that
// is no failure to report.
bool asks_for_information(const ArgumentGroup& group)
{
    for (const ParsedOption& option : group.options)
        if (option.entry && (option.entry->flags & ExitAfter))
            return true;
    return false;
}

void log_usage()
{
    log_program_usage();
    av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", kProgramName);
}

}  // namespace

void set_input_end_observer(InputEndObserver observer)
{
    g_input_end_observer = std::move(observer);
}

const InputEndObserver& input_end_observer()
{
    return g_input_end_observer;
}

bool decode_errors_exceed_rate(std::uint64_t successes, std::uint64_t errors, float max_error_rate)
{
    const float decoded = static_cast<float>(successes + errors);
    return static_cast<float>(errors) > decoded * max_error_rate;
}

int open_file_groups(std::vector<ArgumentGroup>& groups, const char* kind, FileOpener open)
{
    for (ArgumentGroup& group : groups) {
        int ret;
        {
            FileOptions options;
            options.group = &group;
            ret = apply_group_options(&options, group);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", kind, group.arg.c_str());
                return ret;
            }
            av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", kind, group.arg.c_str());
            ret = open(options, group.arg.c_str());
        }
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", kind, group.arg.c_str());
            return ret;
        }
        av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

int parse_engine_options(int argc, char** argv)
{
    SplitArguments split;

    int ret = split_arguments(split, engine_options(), argc, argv);
    if (ret < 0)
        return stage_failed("Error splitting the argument list: ", ret);

    ret = apply_group_options(nullptr, split.global);
    if (ret == -1 && asks_for_information(split.global))
        return ret;  // the listing or help was what the user asked for
    if (ret < 0)
        return stage_failed("Error parsing global options: ", ret);

    ret = open_file_groups(split.groups[1], "input", &open_input);
    if (ret < 0)
        return stage_failed("Error opening input files: ", ret);

    ret = prepare_complex_graphs();
    if (ret < 0)
        return stage_failed("Error initializing complex filters.\n", ret);

    ret = open_file_groups(split.groups[0], "output", &open_output);
    if (ret < 0)
        return stage_failed("Error opening output files: ", ret);

    ret = setup_complex_graphs();
    if (ret < 0)
        return stage_failed("Error configuring complex filters.\n", ret);

    return 0;
}

void engine_cleanup(int status)
{
    EngineState& state = engine_state();

    if (engine_settings().benchmark) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%ikB\n", static_cast<int>(usage.ru_maxrss));
    }

    // Each record owns its library objects, so emptying a list releases them;
    // the order is the one the records depend on each other in.
    state.graph_filters.clear();
    state.subtitle_buffer.clear();
    state.subtitle_buffer.shrink_to_fit();
    state.output_files.clear();
    state.output_streams.clear();
    state.input_files.clear();
    state.input_streams.clear();
    state.video_stats_file.reset();
    state.video_stats_path.clear();

    release_pending_library_options();
    avformat_network_deinit();

    if (const int signal = state.received_signal.load())
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", signal);
    else if (status && state.setup_done)
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");

    state.detached_mode = 0;
    state.duplicated_frames = 0;
    state.dropped_frames = 0;
    state.progress_target.reset();
    state.run_decode_counts[0] = 0;
    state.run_decode_counts[1] = 0;
    state.engine_finished = 1;
}

int run_engine(int argc, char** argv)
{
    EngineState& state = engine_state();
    state.engine_finished = 0;
    state.progress_window = platform::conversion_control().dialog_window.load();

    std::setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_arguments(engine_options(), argc, argv);

    if (argc > 1 && argv[1] && !std::strcmp(argv[1], "-d")) {
        state.detached_mode = 1;
        av_log_set_callback(discard_log_line);
        // "-d" takes the place of the program name.
        --argc;
        ++argv;
    }

    if (devices_at_start())
        device_library();
    avformat_network_init();

    int ret = parse_engine_options(argc, argv);
    if (ret < 0) {
        engine_cleanup(ret);
        return ret;
    }

    if (state.output_files.empty()) {
        if (state.input_files.empty())
            log_usage();
        else
            av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        engine_cleanup(-1);
        return -1;
    }

    const std::int64_t run_start_cpu = user_cpu_time();
    state.benchmark_start = static_cast<std::int32_t>(run_start_cpu);

    if (run_transcoding() < 0) {
        engine_cleanup(-2);
        return -2;
    }

    if (engine_settings().benchmark)
        av_log(nullptr, AV_LOG_INFO, "bench: utime=%0.3fs\n",
               static_cast<double>(user_cpu_time() - run_start_cpu) / 1000000.0);
    av_log(nullptr, AV_LOG_DEBUG, "%llu frames successfully decoded, %llu decoding errors\n",
           static_cast<unsigned long long>(state.decode_counts[0]),
           static_cast<unsigned long long>(state.decode_counts[1]));
    // This run's counts, not the process's: one bad song must not fail the
    // songs after it in a batch.
    if (decode_errors_exceed_rate(state.run_decode_counts[0], state.run_decode_counts[1],
                                  engine_settings().max_error_rate)) {
        engine_cleanup(-3);
        return -3;
    }

    // A packet or a trailer that could not be written (a full disk) leaves a
    // damaged output: that is a failed conversion, not a success.
    const int failure = state.failure_status;
    engine_cleanup(failure);
    return failure ? -2 : 0;
}

}  // namespace cantora::engine
