/*
 * Turns the transcoder's running counters into progress output and an end-of-run report. Each
 * report makes one pass over the output streams and fills two texts at once, a one-line status for
 * the log or stderr and a block of key=value lines for the progress target, while position and
 * percent go to the conversion control for the window. Reports before the last are throttled by a
 * process-wide timestamp. The last one skips the throttle, adds the remaining drop counts,
 * releases the progress target and then prints the summary of sizes and packets.
 */
#include "engine/transcode/progress.h"

#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/timestamp_text.h"
#include "platform/conversion_control.h"
#include "platform/message_target.h"
#include "platform/progress_percent.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

namespace cantora::engine {

namespace {

std::int64_t g_last_report_time = -1;  // for the life of the process
// Indexed by rounded quantizer, 0 to 51. Counts build up across reports and nothing here clears
// them.
unsigned g_qp_histogram[52] = {};

// The status line: a fixed buffer; pieces that do not fit are cut.
class StatusLine {
public:
    // The format is argument 2 for the attribute because the implicit this is argument 1.
    // vsnprintf returns the length the piece would have had, so the sum is clamped to keep length_
    // at 1023 or less, on the terminating zero. With 1020 characters stored, a 10-character piece
    // leaves room for 3 and length_ becomes 1023, not 1030; later pieces then return at once.
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (length_ >= sizeof text_ - 1)
            return;
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, args);
        va_end(args);
        if (written > 0)
            length_ = std::min(sizeof text_ - 1, length_ + static_cast<std::size_t>(written));
    }
    const char* c_str() const { return text_; }

private:
    char text_[1024] = "";
    std::size_t length_ = 0;
};

// Declared separately because GCC does not accept the attribute after the declarator of a function
// definition.
void append_format(std::string& block, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& block, const char* format, ...)
{
    // One call adds at most 255 characters and the rest is cut, so block lines are appended one or
    // two short ones at a time.
    char piece[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    block += piece;
}

// Takes squared error as a fraction of the squared peak and returns decibels: 0.001 gives 30. An
// error of 0 gives infinity.
double psnr(double d)
{
    return -10.0 * std::log(d) / std::log(10.0);
}

const char* media_name(AVMediaType type)
{
    // The library returns null for a type it does not know, and null must not reach a %s.
    const char* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

}  // namespace

// Both times are in microseconds. A final call adds each stream's last_dropped to the shared
// total, so making it twice would count those frames twice.
void report_progress(bool is_last, std::int64_t timer_start, std::int64_t current_time)
{
    EngineState& state = engine_state();
    const EngineSettings& settings = engine_settings();
    // Returning here also skips the conversion control update and the window message, not just the
    // text.
    if (!settings.stats && !is_last && !state.progress_target)
        return;
    if (!is_last) {
        // The first call only sets the starting point, so the first report comes at least half a
        // second (500000 microseconds) after it.
        if (g_last_report_time == -1) {
            g_last_report_time = current_time;
            return;
        }
        if (current_time - g_last_report_time < 500000)
            return;
        g_last_report_time = current_time;
    }

    std::int64_t total_size = -1;
    if (!state.output_files.empty() && state.output_files[0]->ctx && state.output_files[0]->ctx->pb) {
        AVIOContext* pb = state.output_files[0]->ctx->pb;
        // Only the first output file is measured. When the size can't be had or is still zero, the
        // current write position stands in; without an I/O context the size stays -1 and prints as
        // N/A.
        total_size = avio_size(pb);
        if (total_size <= 0)
            total_size = avio_tell(pb);
    }

    StatusLine line;
    std::string block;
    bool video_reported = false;
    std::int64_t pts = INT64_MIN;  // unknown until a stream has written something

    for (auto& ost_ptr : state.output_streams) {
        OutputStreamState& ost = *ost_ptr;
        const AVCodecContext* enc = ost.enc_ctx.get();
        const AVMediaType type = enc ? enc->codec_type : ost.st->codecpar->codec_type;
        // quality is in lambda units, 118 to one quantizer step, so 236 shows as 2.0. Copied
        // streams have no quantizer and show -1.
        const float q = ost.stream_copy ? -1.0f : static_cast<float>(ost.quality) / FF_QP2LAMBDA;

        // This test precedes the one that sets video_reported; in the other order the first video
        // stream would print its q twice.
        if (video_reported && type == AVMEDIA_TYPE_VIDEO) {
            line.append("q=%2.1f ", q);
            append_format(block, "stream_%d_%d_q=%.1f\n", ost.file_index, ost.index, q);
        }
        if (!video_reported && type == AVMEDIA_TYPE_VIDEO) {
            const float t = static_cast<float>((current_time - timer_start) / 1000000.0);
            const int frames = ost.frame_count;
            // Zero during the first second, when the quotient would be erratic or divide by zero.
            const float fps = t > 1 ? static_cast<float>(frames) / t : 0;
            // One decimal below 9.95, none from there on: 9.94 prints as 9.9 and 9.96 as 10, so
            // the field keeps its width of three.
            line.append("frame=%5d fps=%3.*f q=%3.1f ", frames, fps < 9.95f, fps, q);
            append_format(block, "frame=%d\n", frames);
            append_format(block, "fps=%.1f\n", fps);
            append_format(block, "stream_%d_%d_q=%.1f\n", ost.file_index, ost.index, q);
            if (is_last)
                line.append("L");
            if (settings.qphist) {
                const long rounded = std::lrintf(q);
                // Adds one sample per report, not per frame. The range check also drops the -1 of
                // a copied stream.
                if (rounded >= 0 && rounded < 52)
                    ++g_qp_histogram[rounded];
                // One hex digit per bin on a log scale: counts of 0, 1, 3 and 7 print as 0, 1, 2
                // and 3.
                for (int j = 0; j < 32; ++j)
                    line.append("%X", static_cast<int>(std::lrint(std::log2(g_qp_histogram[j] + 1))));
            }
            if (enc && (enc->flags & AV_CODEC_FLAG_PSNR) && (ost.pict_type != AV_PICTURE_TYPE_NONE || is_last)) {
                static const char kPlanes[] = "YUV";
                double error_sum = 0, scale_sum = 0;
                line.append("PSNR=");
                for (int j = 0; j < 3; ++j) {
                    // The encoder's error is a running sum over the whole encode, while the
                    // stream's belongs to one frame. That is why the final scale is multiplied by
                    // the frame count.
                    double error = is_last ? static_cast<double>(enc->error[j]) : static_cast<double>(ost.error[j]);
                    double scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
                    if (is_last)
                        scale *= frames;
                    // Planes after the first are taken to have a quarter of the luma samples, as
                    // in 4:2:0.
                    if (j)
                        scale /= 4;
                    error_sum += error;
                    scale_sum += scale;
                    const double p = psnr(error / scale);
                    line.append("%c:%2.2f ", kPlanes[j], p);
                    append_format(block, "stream_%d_%d_psnr_%c=%2.2f\n", ost.file_index, ost.index,
                                  std::tolower(static_cast<unsigned char>(kPlanes[j])), p);
                }
                // The overall figure pools errors and scales before taking the logarithm, so luma
                // weighs four times as much as each chroma plane; averaging the three decibel
                // values would differ.
                const double p = psnr(error_sum / scale_sum);
                line.append("*:%2.2f ", p);
                append_format(block, "stream_%d_%d_psnr_all=%2.2f\n", ost.file_index, ost.index, p);
            }
            video_reported = true;
        }
        // Before its first packet the muxer's end time is only its starting value.
        if (ost.packets_written) {
            const std::int64_t end = av_stream_get_end_pts(ost.st);
            // The furthest end time of any stream becomes the position, in microseconds.
            if (end != AV_NOPTS_VALUE)
                pts = std::max(pts, av_rescale_q(end, ost.st->time_base, kMicroseconds));
        }
        if (is_last)
            state.dropped_frames += ost.last_dropped;
    }

    const bool time_known = pts != INT64_MIN;
    // Split without the sign, which is printed separately: -1500000 gives 1 second and 500000
    // microseconds, shown as -00:00:01.50. Checking time_known first keeps INT64_MIN from being
    // negated, which would overflow.
    const std::uint64_t magnitude = time_known ? static_cast<std::uint64_t>(pts < 0 ? -pts : pts) : 0;
    int secs = static_cast<int>(magnitude / 1000000);
    const int us = static_cast<int>(magnitude % 1000000);

    platform::ConversionControl& control = platform::conversion_control();
    // Must be stored before secs is cut to its 0-59 part below: 3725 seconds is stored whole, then
    // becomes 01:02:05.
    control.elapsed_seconds.store(secs);
    const std::int64_t duration_us =
        state.input_files.empty() || !state.input_files.back()->ctx ? 0 : state.input_files.back()->ctx->duration;
    control.percent.store(time_known ? platform::progress_percent_for(pts, control.duration_seconds.load(), duration_us) : 0);
    // Sent after both stores, so a handler that reads the control finds this report's values.
    platform::send_message(state.progress_window, platform::WM_ENGINE_PROGRESS, platform::PROGRESS_SOURCE_ENGINE, 0);

    int mins = secs / 60;
    secs %= 60;
    const int hours = mins / 60;
    mins %= 60;

    // Bits per millisecond equal kilobits per second: 1000000 bytes over 8 seconds gives 8000000 /
    // 8000 = 1000. A zero position is excluded as a divisor, and a negative result prints as N/A.
    const double bitrate = time_known && pts && total_size >= 0 ? total_size * 8 / (pts / 1000.0) : -1;

    if (total_size < 0)
        line.append("size=N/A time=");
    else
        line.append("size=%8.0fkB time=", total_size / 1024.0);
    if (!time_known) {
        line.append("N/A ");
    } else {
        if (pts < 0)
            line.append("-");
        line.append("%02d:%02d:%02d.%02d ", hours, mins, secs, (100 * us) / 1000000);
    }
    if (bitrate < 0) {
        line.append("bitrate=N/A");
        block += "bitrate=N/A\n";
    } else {
        line.append("bitrate=%6.1fkbits/s", bitrate);
        append_format(block, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (total_size < 0)
        block += "total_size=N/A\n";
    else
        append_format(block, "total_size=%" PRId64 "\n", total_size);
    if (!time_known) {
        block += "out_time_ms=N/A\nout_time=N/A\n";
    } else {
        // The value under out_time_ms is in microseconds: 1.5 seconds is written as 1500000.
        append_format(block, "out_time_ms=%" PRId64 "\n", pts);
        append_format(block, "out_time=%02d:%02d:%02d.%06d\n", hours, mins, secs, us);
    }
    if (state.duplicated_frames || state.dropped_frames)
        line.append(" dup=%d drop=%d", state.duplicated_frames, state.dropped_frames);
    append_format(block, "dup_frames=%d\n", state.duplicated_frames);
    append_format(block, "drop_frames=%d\n", state.dropped_frames);

    if (settings.stats || is_last) {
        // A carriage return lets the next report overwrite this one, and the four trailing spaces
        // cover leftovers of a slightly longer line.
        const char end = is_last ? '\n' : '\r';
        // At a log level below info av_log would drop the line, so a stats value of exactly 1
        // writes straight to stderr.
        if (settings.stats == 1 && av_log_get_level() < AV_LOG_INFO)
            std::fprintf(stderr, "%s    %c", line.c_str(), end);
        else
            av_log(nullptr, AV_LOG_INFO, "%s    %c", line.c_str(), end);
        std::fflush(stderr);
    }

    if (state.progress_target) {
        // This key closes each block, so a reader can take it as the sign that the block is
        // complete; the flush below hands it over now.
        append_format(block, "progress=%s\n", is_last ? "end" : "continue");
        avio_write(state.progress_target.get(), reinterpret_cast<const unsigned char*>(block.data()),
                   static_cast<int>(block.size()));
        avio_flush(state.progress_target.get());
        if (!is_last)
            return;
        state.progress_target.reset();
    }
    if (is_last)
        print_final_summary(total_size);
}

// total_size may be negative when unknown; it only affects the overhead figure.
void print_final_summary(std::int64_t total_size)
{
    EngineState& state = engine_state();
    std::uint64_t video = 0, audio = 0, subtitle = 0, other = 0, headers = 0, data = 0;
    // Stays true only if every output stream has the pass 1 flag without pass 2. A stream without
    // an encoder makes it false.
    bool pass1_only = true;
    for (auto& ost_ptr : state.output_streams) {
        const OutputStreamState& ost = *ost_ptr;
        const AVCodecContext* enc = ost.enc_ctx.get();
        const AVMediaType type = enc ? enc->codec_type : ost.st->codecpar->codec_type;
        switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            video += ost.data_size;
            break;
        case AVMEDIA_TYPE_AUDIO:
            audio += ost.data_size;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            subtitle += ost.data_size;
            break;
        default:
            other += ost.data_size;
            break;
        }
        headers += enc && enc->extradata_size > 0 ? static_cast<std::uint64_t>(enc->extradata_size) : 0;
        data += ost.data_size;
        const int pass_flags = enc ? enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2) : 0;
        if (pass_flags != AV_CODEC_FLAG_PASS1)
            pass1_only = false;
    }

    float overhead = -1.0f;
    // Overhead is what the container adds to the payload: 1050000 bytes holding 1000000 gives 5%.
    // With no payload, or a total unknown or below it, -1 remains and prints as unknown.
    if (data && total_size > 0 && static_cast<std::uint64_t>(total_size) >= data)
        overhead = static_cast<float>(100.0 * (static_cast<double>(total_size) - static_cast<double>(data)) / static_cast<double>(data));
    av_log(nullptr, AV_LOG_INFO,
           "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing overhead: ",
           video / 1024.0, audio / 1024.0, subtitle / 1024.0, other / 1024.0, headers / 1024.0);
    if (overhead >= 0.0f)
        av_log(nullptr, AV_LOG_INFO, "%f%%", overhead);
    else
        av_log(nullptr, AV_LOG_INFO, "unknown");
    av_log(nullptr, AV_LOG_INFO, "\n");

    for (std::size_t i = 0; i < state.input_files.size(); ++i) {
        const InputFileState& file = *state.input_files[i];
        std::uint64_t packets = 0, bytes = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Input file #%d (%s):\n", static_cast<int>(i), file.ctx->url);
        for (int j = 0; j < file.stream_count; ++j) {
            // input_streams is one flat list for all files: if a file's first index is 2, its
            // stream 1 is entry 3.
            const InputStreamState& ist = *state.input_streams[file.first_stream_index + j];
            const AVMediaType type = ist.st->codecpar->codec_type;
            bytes += ist.data_size;
            packets += ist.packet_count;
            av_log(nullptr, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", static_cast<int>(i), j, media_name(type));
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist.packet_count, ist.data_size);
            if (ist.decoding_needed) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded", ist.frames_decoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ist.samples_decoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n", packets, bytes);
    }

    for (std::size_t i = 0; i < state.output_files.size(); ++i) {
        const OutputFileState& file = *state.output_files[i];
        std::uint64_t packets = 0, bytes = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Output file #%d (%s):\n", static_cast<int>(i), file.ctx->url);
        for (auto& ost_ptr : state.output_streams) {
            const OutputStreamState& ost = *ost_ptr;
            // Output streams are picked by their file index from the full list, so a file's
            // streams need not be adjacent.
            if (ost.file_index != static_cast<int>(i))
                continue;
            const AVMediaType type = ost.enc_ctx ? ost.enc_ctx->codec_type : ost.st->codecpar->codec_type;
            bytes += ost.data_size;
            packets += ost.packets_written;
            av_log(nullptr, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", static_cast<int>(i), ost.index, media_name(type));
            if (ost.encoding_needed) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost.frames_encoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ost.samples_encoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", ost.packets_written,
                   ost.data_size);
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n", packets, bytes);
    }

    // data already contains the per-type sums, so the warning needs both no payload and no encoder
    // headers. A pure first pass gets no hint about the options, as it may rightly produce no
    // output.
    if (!(video | data | audio | subtitle | headers)) {
        av_log(nullptr, AV_LOG_WARNING, "Output file is empty, nothing was encoded ");
        if (pass1_only)
            av_log(nullptr, AV_LOG_WARNING, "\n");
        else
            av_log(nullptr, AV_LOG_WARNING, "(check -ss / -t / -frames parameters if used)\n");
    }
}

}  // namespace cantora::engine
