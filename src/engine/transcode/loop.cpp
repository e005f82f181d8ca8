/*
 * Runs the conversion one step at a time. A step picks the unfinished output stream whose written
 * time is furthest behind, finds the input that feeds it through its filter graph or directly,
 * reads one packet, puts its timestamps on the output's timeline, decodes it and encodes what
 * reaches the graph sinks. The steps share EngineState and talk through two marks: would_block on
 * a file that has no data now, and waiting_for_input on an output that depends on such a file.
 * After the loop, decoders are flushed before encoders, and encoders before the trailers are
 * written.
 */
#include "engine/transcode/loop.h"

#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/decode.h"
#include "engine/transcode/encode.h"
#include "engine/transcode/engine_entry.h"
#include "engine/transcode/progress.h"
#include "engine/transcode/setup.h"
#include "engine/transcode/timestamp_text.h"
#include "platform/conversion_control.h"

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/time.h>
}

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cantora::engine {

namespace {

// The read packet lives for one step; one holder serves every input.
PacketPtr g_read_packet;

// Console state: raw mode is taken on the first key read of a run and given
// back at its end (and at exit, should the process end inside a run).
struct ConsoleState {
    // Set once and never cleared, so isatty is asked a single time per process and is_terminal
    // holds for later runs too.
    bool checked = false;
    bool is_terminal = false;
    // True only while saved holds the settings to go back to; restore_console relies on this.
    bool raw = false;
    bool restore_registered = false;
    termios saved{};
};
ConsoleState g_console;

// Does nothing unless raw mode is held, so it can run at the end of a run that read no key and
// again from the exit handler.
void restore_console()
{
    if (g_console.raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_console.saved);
        g_console.raw = false;
    }
}

// Called before every key read. Once raw mode is held it returns early, which also keeps the saved
// settings from being overwritten with the raw ones.
void enter_raw_mode()
{
    if (!g_console.checked) {
        g_console.checked = true;
        g_console.is_terminal = isatty(STDIN_FILENO) != 0;
    }
    // A background job that touched the terminal would be stopped by it.
    if (!g_console.is_terminal || g_console.raw || tcgetpgrp(STDIN_FILENO) != getpgrp())
        return;
    // The settings must be saved before raw is set, because restore_console writes them back
    // without checking them.
    if (tcgetattr(STDIN_FILENO, &g_console.saved) != 0)
        return;
    termios raw = g_console.saved;
    // Without ICANON a key arrives before Enter is pressed, and without ECHO it is not printed
    // into the progress output. ISIG stays as it was, so Ctrl-C keeps its usual effect.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // A read returns as soon as one byte is there, with no timer; read_console_key polls first so
    // that it doesn't wait for that byte.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
    g_console.raw = true;
    // Exit handlers add up, so this one is registered for the first raw mode of the process and
    // not again in later runs.
    if (!g_console.restore_registered) {
        g_console.restore_registered = true;
        std::atexit(restore_console);
    }
}

// True when delta, in microseconds, lies outside the threshold in either direction. The bounds
// themselves are inside: with a threshold of 10 the limit is 10000000, so a delta of 10000000
// gives false and -10000001 gives true.
bool beyond(float threshold_seconds, std::int64_t delta)
{
    const float limit = threshold_seconds * 1000000.0f;
    return static_cast<float>(delta) < -limit || static_cast<float>(delta) > limit;
}

// Reads a line of keys (the command and debug prompts). Waits for the user
// on a terminal; gives up when standard input ends.
int read_console_line(char* buffer, int size)
{
    int length = 0;
    int key = -1;
    // One place is kept for the terminator. The result is the last key: positive after Enter or a
    // full buffer, 0 when input ended, which the callers take as no answer.
    while (length < size - 1) {
        key = read_console_key();
        if (key == '\n' || key == '\r' || key == 0)
            break;
        // No key yet. The prompt runs on the conversion's own thread, so nothing is converted
        // while it waits.
        if (key < 0) {
            av_usleep(10000);
            continue;
        }
        buffer[length++] = static_cast<char>(key);
    }
    buffer[length] = '\0';
    return key;
}

// Parses one line and gives the command to every configured graph. "all -1 volume 0.5" yields four
// fields: target all, time -1, command volume, argument 0.5. The argument may be left out, so
// three fields are enough.
void keyboard_command(int key)
{
    std::fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    char line[4096];
    const int last = read_console_line(line, sizeof line);
    char target[64] = "", command[256] = "", argument[256] = "";
    double time = 0;
    // Stays 0 when input ended before the line did, which leads to the parse error below.
    int fields = 0;
    if (last > 0)
        fields = std::sscanf(line, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, argument);
    // sscanf answers -1 for an empty line, so the message clamps the count to 0.
    if (fields < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n", std::max(fields, 0), line);
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time, command,
           argument);
    auto& graphs = engine_state().graph_filters;
    for (std::size_t i = 0; i < graphs.size(); ++i) {
        AVFilterGraph* graph = graphs[i]->lib_graph.get();
        if (!graph)
            continue;
        // A negative time sends the command at once and prints the reply; otherwise it is queued
        // for that time. Key 'c' stops at the first filter that supports the command, a choice
        // made here for immediate sending only.
        if (time < 0) {
            char reply[4096] = "";
            const int ret = avfilter_graph_send_command(graph, target, command, argument, reply, sizeof reply,
                                                        key == 'c' ? AVFILTER_CMD_FLAG_ONE : 0);
            std::fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", static_cast<int>(i), ret, reply);
        } else if (key == 'c') {
            std::fprintf(stderr, "Queing commands only on filters supporting the specific command is unsupported\n");
        } else {
            const int ret = avfilter_graph_queue_command(graph, target, command, argument, 0, time);
            if (ret < 0)
                std::fprintf(stderr, "Queing command failed with error %s\n", library_error_text(ret).c_str());
        }
    }
}

// 'D' moves on to the next debug flag and 'd' asks for a number. The value then goes to every open
// decoder and encoder, so they all share one setting.
void keyboard_debug(int key)
{
    EngineState& state = engine_state();
    int debug = 0;
    if (key == 'D') {
        // The first input stream's decoder stands for all of them, and its flag is doubled. From
        // 0x20 the result is 0x40, which is skipped below, so the next mode is 0x80.
        if (!state.input_streams.empty() && state.input_streams[0]->dec_ctx)
            debug = state.input_streams[0]->dec_ctx->debug << 1;
        // Doubling zero would stay at zero, so the cycle begins at 1.
        if (!debug)
            debug = 1;
        // Skip the modes that only draw into the picture.
        while (debug & (0x40 | 0x2000 | 0x4000))
            debug += debug;
    } else {
        char line[32];
        const int last = read_console_line(line, sizeof line);
        // An unreadable answer becomes 0 and is still applied below, which turns the codecs' debug
        // output off.
        if (last <= 0 || std::sscanf(line, "%d", &debug) != 1) {
            std::fprintf(stderr, "error parsing debug value\n");
            debug = 0;
        }
    }
    for (auto& ist : state.input_streams)
        if (ist->dec_ctx)
            ist->dec_ctx->debug = debug;
    for (auto& ost : state.output_streams)
        if (ost->enc_ctx)
            ost->enc_ctx->debug = debug;
    // Codec debug text needs the debug log level to show. A value of 0 leaves the level where it
    // is.
    if (debug)
        av_log_set_level(AV_LOG_DEBUG);
    std::fprintf(stderr, "debug=%d\n", debug);
}

// Tells the input end observer, once a run, how the file's reading ended.
// The loop meets the end again while the decoders drain; only the first
// time counts, as a later read may answer end of file after an error.
void report_input_end(InputFileState& file, int file_index, int code)
{
    if (file.end_reported)
        return;
    // Marked before the observer is looked up, so the end counts as reported even when no observer
    // is installed.
    file.end_reported = 1;
    const InputEndObserver& observer = input_end_observer();
    if (!observer)
        return;
    const EngineState& state = engine_state();
    const AVFormatContext* ic = file.ctx.get();

    InputEnd end;
    end.file_index = file_index;
    end.url = ic->url ? ic->url : "";
    end.code = code;
    // pos is where the buffer's bytes end in the file: at a clean end, the
    // file's size as it was read.
    end.position = ic->pb ? ic->pb->pos : -1;
    // Tells "no time seen yet" apart from a time of zero, so a first time below zero is also
    // accepted as the latest.
    bool any = false;
    double latest = 0;
    for (int j = 0; j < file.stream_count; ++j) {
        const InputStreamState& ist = *state.input_streams[file.first_stream_index + j];
        if (ist.latest_read_time == AV_NOPTS_VALUE)
            continue;
        // Streams have different time bases, so their times are compared in seconds.
        const double seconds = static_cast<double>(ist.latest_read_time) * av_q2d(ist.st->time_base);
        if (!any || seconds > latest)
            latest = seconds;
        any = true;
    }
    // Makes the time relative to the file's start: a latest time of 12.5 s in a file that starts
    // at 1400000 microseconds gives 11.1 s. If no packet had a timestamp, the field stays 0.
    if (any)
        end.read_to_seconds =
            latest - (ic->start_time != AV_NOPTS_VALUE ? static_cast<double>(ic->start_time) / AV_TIME_BASE : 0.0);
    observer(end);
}

// A stream meets a jump of its file's timestamps (songs joined end to end).
// The file's other audio and video streams may still deliver packets from
// before the joint (a parser holds back a cut-short frame or the last
// picture), so each keeps its offset until it meets the jump itself: moved at
// once, those packets would land as far ahead as the jump is long and move
// the offset a second time, leaving a frozen picture of seconds at the joint.
void hold_offset_before_jump(InputFileState& file, const InputStreamState& jumping)
{
    EngineState& state = engine_state();
    for (int j = 0; j < file.stream_count; ++j) {
        InputStreamState& other = *state.input_streams[file.first_stream_index + j];
        const AVMediaType type = other.st->codecpar->codec_type;
        // A stream without a predicted time has nothing to recognise the jump by, so it takes the
        // new offset directly. One that already holds an offset keeps the older one, since its
        // packets still belong to that part.
        if (&other == &jumping || (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
            other.predicted_decode_time == AV_NOPTS_VALUE || other.offset_before_jump != AV_NOPTS_VALUE)
            continue;
        other.offset_before_jump = file.timestamp_offset;
    }
}

}  // namespace

// Never waits: returns the byte read, 0 when standard input has ended, or -1 when there is no key
// or the read failed.
int read_console_key()
{
    enter_raw_mode();
    pollfd descriptor{STDIN_FILENO, POLLIN, 0};
    // A hang-up is let through as well, so that the read below can find the end of input and
    // report it as 0.
    if (poll(&descriptor, 1, 0) <= 0 || !(descriptor.revents & (POLLIN | POLLHUP)))
        return -1;
    unsigned char ch = 0;
    const ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n == 1)
        return ch;
    return n == 0 ? 0 : -1;
}

// Returns AVERROR_EXIT when the run should end, on a signal or 'q', and 0 otherwise. The keys act
// on shared settings and take effect from the next step.
int handle_keyboard(std::int64_t current_time)
{
    // The loop calls this on every pass; the keyboard is polled at most once in 100000
    // microseconds to keep system calls down.
    static std::int64_t last_read_time = 0;
    EngineState& state = engine_state();
    EngineSettings& settings = engine_settings();
    if (state.signal_count.load())
        return AVERROR_EXIT;

    // Matches no case below, so passes without a poll, and all passes in detached mode, fall
    // through to 0.
    int key = -1;
    if (current_time - last_read_time >= 100000 && !state.detached_mode) {
        key = read_console_key();
        last_read_time = current_time;
    }
    switch (key) {
    case 'q':
        return AVERROR_EXIT;
    case '+':
        av_log_set_level(av_log_get_level() + 10);
        break;
    case '-':
        av_log_set_level(av_log_get_level() - 10);
        break;
    case 's':
        settings.qphist ^= 1;
        break;
    case 'h':
        // Goes from off to dump, then to dump with hex, then back to off. read_input_packet logs
        // the dump at debug level, which is why the log level is set too.
        if (settings.hex) {
            settings.hex = settings.dump = 0;
        } else if (settings.dump) {
            settings.hex = 1;
        } else {
            settings.dump = 1;
        }
        av_log_set_level(AV_LOG_DEBUG);
        break;
    case 'c':
    case 'C':
        keyboard_command(key);
        break;
    case 'd':
    case 'D':
        keyboard_debug(key);
        break;
    case '?':
        std::fprintf(stderr, "key    function\n"
                             "?      show this help\n"
                             "+      increase verbosity\n"
                             "-      decrease verbosity\n"
                             "c      Send command to first matching filter supporting it\n"
                             "C      Send/Que command to all matching filters\n"
                             "D      cycle through available debug modes\n"
                             "h      dump packets/hex press to cycle through the 3 states\n"
                             "q      quit\n"
                             "s      Show QP histogram\n");
        break;
    default:
        break;
    }
    return 0;
}

// Gives blocked files and waiting outputs another try. Called after a packet was read or after a
// nap; if the marks stayed, pick_output_stream would keep answering null for a waiting stream.
void clear_wait_marks()
{
    EngineState& state = engine_state();
    for (auto& file : state.input_files)
        file->would_block = 0;
    for (auto& ost : state.output_streams)
        ost->waiting_for_input = 0;
}

void warn_new_stream(InputFileState& file, int file_index, int stream_index, std::int64_t pos, std::int64_t dts)
{
    // The count is one past the highest index warned about: after a warning for stream 2 it is 3,
    // and further packets of stream 2 pass silently.
    if (stream_index < file.warned_stream_count)
        return;
    const AVStream* st = file.ctx->streams[stream_index];
    const char* type = av_get_media_type_string(st->codecpar->codec_type);
    av_log(file.ctx.get(), AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n", type ? type : "unknown",
           file_index, stream_index, pos, ts_time_text(dts, st->time_base).c_str());
    file.warned_stream_count = stream_index + 1;
}

// Returns 1 as soon as one stream can take more, 0 when none can. It also acts: a stream that has
// reached its frame limit ends the encoding of all streams in its file.
int output_needed()
{
    EngineState& state = engine_state();
    for (auto& ost : state.output_streams) {
        OutputFileState& of = *state.output_files[ost->file_index];
        if (ost->finished)
            continue;
        AVIOContext* pb = of.ctx->pb;
        // avio_tell can return a negative error code; unclamped, the unsigned cast would make it
        // huge and look like a reached size limit. An output without an I/O context has no size to
        // test.
        if (pb && static_cast<std::uint64_t>(std::max<std::int64_t>(avio_tell(pb), 0)) >= of.limit_filesize)
            continue;
        // The whole file ends with its first stream to reach the limit, so the other streams don't
        // run on past it.
        if (ost->frame_count >= ost->max_frames) {
            for (auto& other : state.output_streams)
                if (other->file_index == ost->file_index)
                    finish_encoding(*other);
            continue;
        }
        return 1;
    }
    return 0;
}

// Compares the last written times in microseconds, which keeps the streams of the outputs close
// together. Audio at 96000 in 1/48000 is 2000000 and video at 49 in 1/25 is 1960000, so video is
// served next.
OutputStreamState* pick_output_stream()
{
    OutputStreamState* chosen = nullptr;
    std::int64_t earliest = INT64_MAX;
    for (auto& ost : engine_state().output_streams) {
        if (ost->finished)
            continue;
        // A stream that has written nothing yet comes first.
        const std::int64_t t = ost->last_mux_time == AV_NOPTS_VALUE
                                   ? INT64_MIN
                                   : av_rescale_q(ost->last_mux_time, ost->st->time_base, kMicroseconds);
        // On equal times the stream listed first wins.
        if (!chosen || t < earliest) {
            earliest = t;
            chosen = ost.get();
        }
    }
    // No other stream is served in place of the waiting one, or the outputs would drift apart.
    // Null therefore means either "waiting" or "all finished", and step_once tells the two apart
    // by the marks.
    if (chosen && chosen->waiting_for_input)
        return nullptr;
    return chosen;
}

// Asks the graph for a frame. *chosen is set only when the graph lacks input and a readable file
// can supply it; a 0 with *chosen null means there is nothing to read in this step.
int feed_from_graph(FilterGraphState& graph, InputStreamState** chosen)
{
    EngineState& state = engine_state();
    *chosen = nullptr;
    int ret = avfilter_graph_request_oldest(graph.lib_graph.get());
    if (ret >= 0)
        return drain_graph_outputs(false);
    // The graph has ended. The sinks are drained with flush first, because the last sync decision
    // may still send pictures to encoders that are finished right after.
    if (ret == AVERROR_EOF) {
        ret = drain_graph_outputs(true);
        for (auto& pad : graph.output_pads)
            if (pad->stream)
                finish_encoding(*pad->stream);
        return ret;
    }
    if (ret != AVERROR(EAGAIN))
        return ret;

    // Each input pad counts the requests it could not meet, and the highest count shows which
    // input the graph lacks most. With counts of 3 and 7 the second is read; a pad with no failed
    // request is not chosen.
    unsigned most_requests = 0;
    for (auto& pad : graph.input_pads) {
        if (!pad->source || !pad->stream)
            continue;
        const InputFileState& file = *state.input_files[pad->stream->file_index];
        // Reading a blocked or ended file would bring the graph nothing, however often it asked.
        if (file.would_block || file.at_end)
            continue;
        const unsigned requests = av_buffersrc_get_nb_failed_requests(pad->source);
        if (requests > most_requests) {
            most_requests = requests;
            *chosen = pad->stream;
        }
    }
    // No input can help now, so every output of this graph is marked; the next pick then leads to
    // a nap instead of asking the graph again at once.
    if (!*chosen)
        for (auto& pad : graph.output_pads)
            if (pad->stream)
                pad->stream->waiting_for_input = 1;
    return 0;
}

// Reads one packet of the file and passes it on with corrected times. Returns 0 when a packet was
// consumed or a decoder gave more while draining, AVERROR(EAGAIN) when the file is blocked or has
// ended, and another negative code on failure.
int read_input_packet(int file_index)
{
    EngineState& state = engine_state();
    const EngineSettings& settings = engine_settings();
    InputFileState& file = *state.input_files[file_index];
    AVFormatContext* ic = file.ctx.get();
    // This holder is shared by all inputs, so every return after a successful read must first
    // unref it.
    AVPacket* pkt = g_read_packet.get();

    int ret = 0;
    // Holds the file back while one of its streams is ahead of the clock. A decode time of 2000000
    // with 1500000 microseconds elapsed gives EAGAIN, and the packet stays unread until the clock
    // catches up.
    if (file.rate_emulation) {
        for (int j = 0; j < file.stream_count && ret == 0; ++j) {
            const InputStreamState& ist = *state.input_streams[file.first_stream_index + j];
            if (ist.decode_time != AV_NOPTS_VALUE && ist.decode_time > av_gettime_relative() - ist.rate_emulation_start)
                ret = AVERROR(EAGAIN);
        }
    }
    if (ret == 0)
        ret = av_read_frame(ic, pkt);

    if (ret == AVERROR(EAGAIN)) {
        file.would_block = 1;
        return ret;
    }
    if (ret < 0) {
        report_input_end(file, file_index, ret);
        if (ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", ic->url, library_error_text(ret).c_str());
            // Leaves before the decoders are drained; without the option, a read error is treated
            // like the end of the file.
            if (settings.xerror)
                return -1;
        }
        // A null packet asks a decoder for what it still holds. On a positive result the function
        // returns at once, so that step_once can encode the new frames before more are produced.
        for (int j = 0; j < file.stream_count; ++j) {
            InputStreamState& ist = *state.input_streams[file.first_stream_index + j];
            if (ist.decoding_needed && handle_input_packet(ist, nullptr) > 0)
                return 0;  // the next read meets the end again and drains further
            // Outputs behind a graph are finished by feed_from_graph when the graph ends. Copies
            // and subtitles are finished here, at the end of their source.
            for (auto& ost : state.output_streams)
                if (ost->source_index == file.first_stream_index + j &&
                    (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
                    finish_stream(*ost);
        }
        file.at_end = 1;
        // EAGAIN with at_end set, and not would_block, tells step_once to go on without marking
        // the output as waiting.
        return AVERROR(EAGAIN);
    }

    clear_wait_marks();
    if (settings.dump)
        av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, settings.hex, ic->streams[pkt->stream_index]);

    // A stream that appeared after opening has no record in input_streams, so this must come
    // before the lookup, which would otherwise land on another file's stream or past the list.
    if (pkt->stream_index >= file.stream_count) {
        warn_new_stream(file, file_index, pkt->stream_index, pkt->pos, pkt->dts);
        av_packet_unref(pkt);
        return 0;
    }
    InputStreamState& ist = *state.input_streams[file.first_stream_index + pkt->stream_index];
    AVStream* st = ist.st;
    ist.data_size += static_cast<std::uint64_t>(pkt->size);
    ++ist.packet_count;
    // How far the file was read, as the demuxer timed it; AV_NOPTS_VALUE is
    // the smallest value, so a packet without a time changes nothing.
    const std::int64_t read_time = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (read_time > ist.latest_read_time)
        ist.latest_read_time = read_time;
    if (ist.discarded) {
        av_packet_unref(pkt);
        return 0;
    }
    const AVMediaType type = st->codecpar->codec_type;

    if (settings.debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s pkt_pts:%s "
               "pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s\n",
               file.first_stream_index + pkt->stream_index, av_get_media_type_string(type),
               ts_text(ist.predicted_decode_time).c_str(), ts_time_text(ist.predicted_decode_time, kMicroseconds).c_str(),
               ts_text(ist.predicted_present_time).c_str(), ts_time_text(ist.predicted_present_time, kMicroseconds).c_str(),
               ts_text(pkt->pts).c_str(), ts_time_text(pkt->pts, st->time_base).c_str(), ts_text(pkt->dts).c_str(),
               ts_time_text(pkt->dts, st->time_base).c_str(), ts_text(file.input_ts_offset).c_str(),
               ts_time_text(file.input_ts_offset, kMicroseconds).c_str());

    // Timestamps that wrapped around before the file's start come back.
    if (!ist.wrap_correction_done && ic->start_time != AV_NOPTS_VALUE && st->pts_wrap_bits < 64) {
        // Runs only while the file still has its first offset and this stream has no predicted
        // time. The start is worked out again without discarded streams, which may begin earlier
        // than those in use.
        if (ist.predicted_decode_time == AV_NOPTS_VALUE && file.timestamp_offset == -ic->start_time &&
            (ic->iformat->flags & AVFMT_TS_DISCONT)) {
            std::int64_t new_start_time = INT64_MAX;
            for (unsigned i = 0; i < ic->nb_streams; ++i) {
                const AVStream* other = ic->streams[i];
                if (other->discard == AVDISCARD_ALL || other->start_time == AV_NOPTS_VALUE)
                    continue;
                new_start_time = std::min(new_start_time, av_rescale_q(other->start_time, other->time_base, kMicroseconds));
            }
            // The start only moves later. If the file starts at 1000000 but the used streams start
            // at 1400000, the offset becomes -1400000 and the output begins at zero.
            if (new_start_time > ic->start_time && new_start_time != INT64_MAX) {
                av_log(ic, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n", new_start_time - ic->start_time);
                file.timestamp_offset = -new_start_time;
            }
        }
        const std::int64_t stime = av_rescale_q(ic->start_time, kMicroseconds, st->time_base);
        // The outer test keeps the wrap bits below 64, since shifting a 64-bit value by 64 is
        // undefined.
        const std::int64_t wrap = static_cast<std::int64_t>(1ULL << st->pts_wrap_bits);
        const std::int64_t half = static_cast<std::int64_t>(1ULL << (st->pts_wrap_bits - 1));
        // Assumed done, and taken back below if this packet had to be moved. The first packet that
        // needs no move ends the check for this stream.
        ist.wrap_correction_done = 1;
        // With 63 wrap bits the signed value of wrap is negative, so this test fails and the times
        // stay as they are.
        if (stime + wrap > stime) {
            // A time more than half a wrap after the start is taken to lie before it. With 33 bits
            // and a start of 90000, a dts of 8589900000 is beyond 90000 + 4294967296 and becomes
            // -34592.
            if (pkt->dts != AV_NOPTS_VALUE && pkt->dts > stime + half) {
                pkt->dts -= wrap;
                ist.wrap_correction_done = 0;
            }
            if (pkt->pts != AV_NOPTS_VALUE && pkt->pts > stime + half) {
                pkt->pts -= wrap;
                ist.wrap_correction_done = 0;
            }
        }
    }

    // Side data that the container stores once per stream is attached to the stream's first
    // packet, so that whoever receives the packets sees it.
    if (ist.packet_count == 1) {
        for (int i = 0; i < st->nb_side_data; ++i) {
            const AVPacketSideData& sd = st->side_data[i];
            if (sd.type == AV_PKT_DATA_DISPLAYMATRIX && ist.autorotate)
                continue;
            // The packet's own side data of the same type takes precedence over the stream's.
            if (av_packet_get_side_data(pkt, sd.type, nullptr))
                continue;
            std::uint8_t* data = av_packet_new_side_data(pkt, sd.type, sd.size);
            if (!data) {
                av_packet_unref(pkt);
                return -1;
            }
            std::memcpy(data, sd.data, sd.size);
        }
    }

    // The demuxer's times, placed by the offset of the part of the file they
    // belong to.
    const std::int64_t read_dts = pkt->dts;
    const std::int64_t read_pts = pkt->pts;
    // Starts from the times as read, not from the packet's present ones, so it can be called again
    // with another offset without the two adding up. An offset of -1400000 microseconds is -126000
    // in 1/90000, which turns a dts of 129600 into 3600.
    auto place = [&](std::int64_t file_offset) {
        const std::int64_t offset = av_rescale_q(file_offset, kMicroseconds, st->time_base);
        pkt->dts = read_dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : read_dts + offset;
        pkt->pts = read_pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : read_pts + offset;
        // Scaling comes after the offset, so it stretches time from the file's start and not from
        // the container's own zero.
        if (ist.ts_scale != 1.0) {
            if (pkt->pts != AV_NOPTS_VALUE)
                pkt->pts = static_cast<std::int64_t>(static_cast<double>(pkt->pts) * ist.ts_scale);
            if (pkt->dts != AV_NOPTS_VALUE)
                pkt->dts = static_cast<std::int64_t>(static_cast<double>(pkt->dts) * ist.ts_scale);
        }
    };
    place(ist.offset_before_jump != AV_NOPTS_VALUE ? ist.offset_before_jump : file.timestamp_offset);

    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && pkt->dts != AV_NOPTS_VALUE && !settings.copyts) {
        // Formats with this flag may restart their clock, so a jump moves the offset. In other
        // formats a far-off time counts as damaged, and the time is dropped instead.
        const bool discontinuous = ic->iformat->flags & AVFMT_TS_DISCONT;
        auto dts_microseconds = [&] {
            // The pass-through flag keeps INT64_MIN and INT64_MAX as they are instead of rescaling
            // them.
            return av_rescale_q_rnd(pkt->dts, st->time_base, kMicroseconds,
                                    static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        };
        std::int64_t pkt_dts = dts_microseconds();
        // Moves the whole file's offset and this packet by the same amount. If 60000000 was
        // predicted and the packet comes at 100000, delta is -59900000: the offset grows by
        // 59900000 and the packet lands on 60000000.
        auto shift_by = [&](std::int64_t delta, const char* message) {
            file.timestamp_offset -= delta;
            av_log(nullptr, AV_LOG_DEBUG, message, delta, file.timestamp_offset);
            const std::int64_t shift = av_rescale_q(delta, kMicroseconds, st->time_base);
            pkt->dts -= shift;
            if (pkt->pts != AV_NOPTS_VALUE)
                pkt->pts -= shift;
        };
        // A stream's first packet has no prediction of its own, so it is measured against the last
        // decoding time of any stream in the file.
        if (ist.predicted_decode_time == AV_NOPTS_VALUE && discontinuous && file.last_decode_time != AV_NOPTS_VALUE) {
            const std::int64_t delta = pkt_dts - file.last_decode_time;
            if (beyond(settings.dts_delta_threshold, delta))
                shift_by(delta, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n");
        } else if (ist.predicted_decode_time != AV_NOPTS_VALUE) {
            std::int64_t delta = pkt_dts - ist.predicted_decode_time;
            if (discontinuous) {
                // Captures by reference, so the second call below judges the recomputed pkt_dts
                // and delta. A step back counts even within the threshold: at 4800000, with
                // 5000000 already reached, 4900000 is still behind and the stream has jumped.
                auto jumped = [&] {
                    return beyond(settings.dts_delta_threshold, delta) ||
                           pkt_dts + AV_TIME_BASE / 10 < std::max(ist.present_time, ist.decode_time);
                };
                if (ist.offset_before_jump != AV_NOPTS_VALUE && jumped()) {
                    // The jump another stream met first: this stream's
                    // packets take the offset of the part after it, and only
                    // what still differs moves the offset again.
                    ist.offset_before_jump = AV_NOPTS_VALUE;
                    // Say the other stream raised the offset from 0 to 59900000. A packet read at
                    // 120000 then lands on 60020000; against a prediction of 60010000 only 10000
                    // is left, and the offset is not moved twice.
                    place(file.timestamp_offset);
                    pkt_dts = dts_microseconds();
                    delta = pkt_dts - ist.predicted_decode_time;
                    if (jumped())
                        shift_by(delta, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n");
                } else if (jumped()) {
                    // Must come before shift_by, because it copies the file's offset as it was
                    // before the jump.
                    hold_offset_before_jump(file, ist);
                    shift_by(delta, "timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n");
                }
            } else {
                // Only the packet's time is removed and the offset stays, so one damaged value
                // doesn't move the packets after it.
                if (beyond(settings.dts_error_threshold, delta)) {
                    av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n",
                           pkt->dts, ist.predicted_decode_time, pkt->stream_index);
                    pkt->dts = AV_NOPTS_VALUE;
                }
                // The presentation time is judged on its own, against the same prediction, so it
                // can survive when the decoding time was dropped.
                if (pkt->pts != AV_NOPTS_VALUE) {
                    const std::int64_t pkt_pts = av_rescale_q(pkt->pts, st->time_base, kMicroseconds);
                    if (beyond(settings.dts_error_threshold, pkt_pts - ist.predicted_decode_time)) {
                        av_log(nullptr, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n",
                               pkt->pts, ist.predicted_decode_time, pkt->stream_index);
                        pkt->pts = AV_NOPTS_VALUE;
                    }
                }
            }
        }
    }
    // Stored after all corrections, because a stream that starts later is compared with it on the
    // output's timeline.
    if (pkt->dts != AV_NOPTS_VALUE)
        file.last_decode_time = av_rescale_q(pkt->dts, st->time_base, kMicroseconds);

    if (settings.debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "demuxer+engine -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s "
               "off_time:%s\n",
               file.first_stream_index + pkt->stream_index, av_get_media_type_string(type), ts_text(pkt->pts).c_str(),
               ts_time_text(pkt->pts, st->time_base).c_str(), ts_text(pkt->dts).c_str(),
               ts_time_text(pkt->dts, st->time_base).c_str(), ts_text(file.input_ts_offset).c_str(),
               ts_time_text(file.input_ts_offset, kMicroseconds).c_str());

    subtitle_canvas_heartbeat(ist, pkt->pts);
    handle_input_packet(ist, pkt);
    av_packet_unref(pkt);
    return 0;
}

// Does one unit of work and reads at most one packet. 0 means go on; AVERROR_EOF means no stream
// is left to serve.
int step_once()
{
    EngineState& state = engine_state();
    OutputStreamState* ost = pick_output_stream();
    if (!ost) {
        // A mark on any stream means data may still come: the marks are cleared and the loop rests
        // 10 ms, so that a blocked input doesn't keep the processor busy.
        for (auto& other : state.output_streams) {
            if (other->waiting_for_input) {
                clear_wait_marks();
                av_usleep(10000);
                return 0;
            }
        }
        av_log(nullptr, AV_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
        return AVERROR_EOF;
    }

    InputStreamState* ist = nullptr;
    if (ost->graph_pad) {
        FilterGraphState* graph = ost->graph_pad->owner;
        if (!graph || !graph->lib_graph) {
            finish_encoding(*ost);  // a graph out of service feeds nothing any more
            return 0;
        }
        const int ret = feed_from_graph(*graph, &ist);
        if (ret < 0)
            return ret;
        // The graph either delivered frames, which are encoded already, or is waiting for a
        // blocked or ended file.
        if (!ist)
            return 0;
    } else {
        // Without a graph the output takes packets straight from one input stream; if it has none,
        // no data can reach it and it is finished.
        ist = source_stream(*ost);
        if (!ist) {
            finish_stream(*ost);
            return 0;
        }
    }

    const int ret = read_input_packet(ist->file_index);
    // Only a blocked file makes the output wait. At the end of a file the next step goes on at
    // once, so that the graph or the other streams can finish.
    if (ret == AVERROR(EAGAIN)) {
        if (state.input_files[ist->file_index]->would_block)
            ost->waiting_for_input = 1;
        return 0;
    }
    if (ret < 0)
        return ret == AVERROR_EOF ? 0 : ret;
    // The packet just decoded may have pushed frames through a graph to its sinks; they are
    // encoded now instead of piling up.
    return drain_graph_outputs(false);
}

// Sets up, runs the loop and completes the files. Returns 0 or a negative code; a failed trailer
// doesn't change that result but is kept in failure_status, which the caller must check as well.
int run_transcoding()
{
    EngineState& state = engine_state();
    const EngineSettings& settings = engine_settings();
    platform::ConversionControl& control = platform::conversion_control();

    // Only this run's write failures count for this run.
    state.failure_status = 0;
    int ret = begin_encoding_run();
    g_read_packet.reset(av_packet_alloc());
    if (ret >= 0 && !g_read_packet)
        ret = AVERROR(ENOMEM);
    // Each stage runs only if the one before succeeded, while the clean-up at the end runs in
    // every case.
    if (ret >= 0)
        ret = setup_transcoding();

    if (ret >= 0) {
        if (settings.stdin_interaction)
            av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
        const std::int64_t timer_start = av_gettime_relative();
        bool aborted = false;

        while (!state.received_signal.load()) {
            const std::int64_t current_time = av_gettime_relative();
            // Short naps so that Resume and Stop act well within a second.
            while (control.run_state.load() == platform::RunState::Paused && !state.received_signal.load())
                av_usleep(100000);
            // Stop, like a signal or 'q', leaves only the loop. The files are still completed
            // below, so what was converted so far gets its trailer.
            if (control.run_state.load() == platform::RunState::Stopped)
                break;
            if (settings.stdin_interaction && handle_keyboard(current_time) == AVERROR_EXIT)
                break;
            if (!output_needed()) {
                av_log(nullptr, AV_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
                break;
            }
            const int step = step_once();
            // Looked at before the step's own result, because an abort must skip the flushing and
            // the trailers whatever the step returned.
            if (run_aborted()) {
                aborted = true;
                break;
            }
            if (step >= 0) {
                report_progress(false, timer_start, current_time);
                continue;
            }
            // Neither code is a failure; the next pass asks output_needed again, which ends the
            // loop once every stream is finished.
            if (step == AVERROR_EOF || step == AVERROR(EAGAIN))
                continue;
            av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", library_error_text(step).c_str());
            break;
        }

        if (aborted) {
            // An aborted run must write nothing more, so neither decoders nor encoders are drained
            // and no trailer is written.
            ret = -1;
        } else {
            // Files that were cut short still have frames inside their decoders. Those marked
            // at_end were drained while reading and are left out.
            for (auto& ist : state.input_streams)
                if (ist->decoding_needed && !state.input_files[ist->file_index]->at_end)
                    handle_input_packet(*ist, nullptr);
            drain_encoders();
            // Draining the encoders writes packets as well, so the abort can also arise here.
            if (run_aborted()) {
                ret = -1;
            } else {
                for (auto& of : state.output_files) {
                    // A failure is noted and the loop goes on, so the remaining files still get
                    // their trailers.
                    const int trailer = av_write_trailer(of->ctx.get());
                    // A file whose end could not be written is not a finished conversion.
                    if (trailer < 0) {
                        av_log(nullptr, AV_LOG_ERROR, "Error writing trailer of %s: %s\n", of->ctx->url,
                               library_error_text(trailer).c_str());
                        state.failure_status = 1;
                    }
                }
                report_progress(true, timer_start, av_gettime_relative());
                ret = 0;
            }
        }
    }

    // Reached after a failed setup and after an abort too, so the log files are closed and the
    // terminal is given back on every path.
    for (auto& ost : state.output_streams) {
        ost->logfile.reset();
        ost->forced_kf_times.clear();
    }
    restore_console();
    end_encoding_run();
    g_read_packet.reset();
    return ret;
}

}  // namespace cantora::engine
