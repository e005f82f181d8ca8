/*
 * Turns filtered pictures and sound, subtitles and copied packets into muxed output. Frames pulled
 * from the graph sinks are paced, encoded and received back as packets; these, like subtitle and
 * copied packets, pass the frame limit and bitstream filters, then get their timestamps repaired
 * before the muxer. The sync counter of an output stream, in encoder time base units, says where
 * its next picture or sample goes and is what the recording limit is checked against.
 * begin_encoding_run has to come first, because the shared packets are used without a null check.
 * At the end the encoders are drained before the bitstream filters.
 */
#include "engine/transcode/encode.h"

#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/benchmark.h"
#include "engine/transcode/timestamp_text.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavfilter/buffersink.h>
#include <libavutil/common.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace cantora::engine {

namespace {

// Video sync methods ("-vsync").
constexpr int kSyncAuto = -1;
// Takes the picture's own time as it is: one picture in, one out, with nothing dropped or
// repeated.
constexpr int kSyncPassthrough = 0;
// Pictures are dropped or repeated so that the counter moves one tick for each picture encoded.
constexpr int kSyncCfr = 1;
// Pictures keep their own times; one that ends too far before the counter is dropped, and none is
// repeated.
constexpr int kSyncVfr = 2;
constexpr int kSyncCfrKeepStart = 0xfe;  // cfr that keeps the first frames' timing; only chosen automatically
// Paced like passthrough in encode_video_frame; emit_packet then clears both times of the packet.
constexpr int kSyncDrop = 0xff;

// One mebibyte, held once in the engine state and reused for each encoded subtitle.
constexpr int kSubtitleBufferSize = 1 << 20;

// Packets live for one write only, so one holder per use serves every stream.
PacketPtr g_encoded_packet;
PacketPtr g_copied_packet;
// Set only by write_packet, when xerror turns a timestamp that goes backwards into the end of the
// run. The encoding loops test it after writing and leave at once.
bool g_aborted = false;

// For 5, 9, 7 the inner terms are 5 and min(9, 7) = 7, so the result is 7.
std::int64_t median3(std::int64_t a, std::int64_t b, std::int64_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Smooths the number of repeated pictures at the end of a stream: 0, 2, 1 gives 1.
int median3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// false (after finishing the stream's encoding) once the output's recording
// time is reached.
bool within_recording_time(OutputStreamState& ost)
{
    const OutputFileState& of = *engine_state().output_files[ost.file_index];
    // The limit itself is excluded. With a time base of 1/25 and a limit of 2000000 microseconds,
    // counter 49 passes and counter 50, exactly two seconds, finishes the stream.
    if (of.recording_time != kNoLimit &&
        av_compare_ts(ost.sync_counter, ost.enc_ctx->time_base, of.recording_time, kMicroseconds) >= 0) {
        finish_encoding(ost);
        return false;
    }
    return true;
}

// After a failed write: this stream is done, the others stop encoding, so the
// loop comes to its end.
void abandon_outputs(OutputStreamState& failed)
{
    // Without the muxer flag the other streams still get their encoders' remaining packets written
    // by drain_encoders; those of the failed stream are thrown away there.
    for (auto& ost : engine_state().output_streams)
        ost->finished |= EncoderFinished;
    failed.finished |= EncoderFinished | MuxerFinished;
}

// Last step before the muxer, for encoded and copied packets alike. The packet's contents are used
// up on every path, so callers find it empty afterwards and must read what they need from it
// beforehand.
void write_packet(OutputFileState& of, AVPacket* pkt, OutputStreamState& ost)
{
    EngineState& state = engine_state();
    AVFormatContext* oc = of.ctx.get();
    AVStream* st = ost.st;
    const AVMediaType type = st->codecpar->codec_type;

    // Formats that store no timestamps skip both repairs below.
    if (!(oc->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(oc, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
                   pkt->dts, pkt->pts, ost.file_index, st->index);
            // Before the first packet the guess is the smallest integer that is not the unset
            // marker, so the median becomes the smaller of pts and dts. Later, with pts 100, dts
            // 105 and a last time of 101, the guess is 102 and so is the median.
            const std::int64_t after_last =
                ost.last_mux_time == AV_NOPTS_VALUE ? AV_NOPTS_VALUE + 1 : ost.last_mux_time + 1;
            pkt->pts = pkt->dts = median3(pkt->pts, pkt->dts, after_last);
        }
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) && pkt->dts != AV_NOPTS_VALUE &&
            ost.last_mux_time != AV_NOPTS_VALUE) {
            // Strict formats need each dts to be above the last, others accept an equal one: after
            // 50 the lowest allowed value is 51 or 50.
            const std::int64_t max = ost.last_mux_time + !(oc->oformat->flags & AVFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                // Audio that is at most two ticks short is only logged for debugging; larger slips
                // and any video slip are warnings.
                const int level = (max - pkt->dts > 2 || type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING : AV_LOG_DEBUG;
                av_log(oc, level, "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
                       ost.file_index, st->index, ost.last_mux_time, pkt->dts);
                if (engine_settings().xerror) {
                    av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
                    g_aborted = true;
                    av_packet_unref(pkt);
                    return;
                }
                av_log(oc, level,
                       "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", max);
                // An unset pts is the smallest integer, so it fails this test and stays unset.
                // After a last time of 100 in a strict format, pts 98 and dts 97 both become 101,
                // which keeps pts from falling below dts.
                if (pkt->pts >= pkt->dts)
                    pkt->pts = std::max(pkt->pts, max);
                pkt->dts = max;
            }
        }
    }
    // The bookkeeping must come before the write, since the muxer call takes the packet over and
    // leaves it blank.
    ost.last_mux_time = pkt->dts;
    ost.data_size += static_cast<std::uint64_t>(pkt->size);
    ++ost.packets_written;
    pkt->stream_index = ost.index;

    if (engine_settings().debug_ts)
        av_log(nullptr, AV_LOG_INFO, "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d\n",
               av_get_media_type_string(type), ts_text(pkt->pts).c_str(), ts_time_text(pkt->pts, st->time_base).c_str(),
               ts_text(pkt->dts).c_str(), ts_time_text(pkt->dts, st->time_base).c_str(), pkt->size);

    // The library takes over the packet's reference even when it fails, so the release at the end
    // of this function is harmless in both cases.
    const int ret = av_interleaved_write_frame(oc, pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", library_error_text(ret).c_str());
        // A failed write does not set the abort flag; the run winds down through the finished
        // flags and keeps this status.
        state.failure_status = 1;
        abandon_outputs(ost);
    }
    av_packet_unref(pkt);
}

// The filters form one chain, so all their names are joined with commas; a stream without an
// encoder is reported as "copy".
void log_bsf_failure(const OutputStreamState& ost, int ret)
{
    const std::string names = [&] {
        std::string joined;
        for (const std::string& name : ost.bsf_names)
            joined += (joined.empty() ? "" : ",") + name;
        return joined;
    }();
    av_log(nullptr, AV_LOG_ERROR, "Failed to open bitstream filter %s for stream %d with codec %s", names.c_str(),
           ost.st->index, ost.enc ? ost.enc->name : "copy");
    av_log(nullptr, AV_LOG_ERROR, ": %s\n", library_error_text(ret).c_str());
}

// Reads the encoder's statistics from the packet's side data, little-endian: four bytes of
// quality, one of picture type, one with the number of errors, then 8-byte errors from offset 8.
// Whatever is absent becomes -1, or no picture type, which write_video_stats relies on.
void read_quality_stats(OutputStreamState& ost, const AVPacket* pkt)
{
    std::size_t size = 0;
    const std::uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
    ost.quality = sd && size >= 4 ? static_cast<int>(AV_RL32(sd)) : -1;
    ost.pict_type = sd && size >= 5 ? static_cast<int>(sd[4]) : static_cast<int>(AV_PICTURE_TYPE_NONE);
    const int error_count = sd && size >= 6 ? sd[5] : 0;
    // Error i ends at byte 16 + 8 * i, so the first needs 16 bytes of side data and the fourth
    // needs 40.
    for (int i = 0; i < 4; ++i)
        ost.error[i] = (i < error_count && size >= static_cast<std::size_t>(16 + 8 * i))
                           ? static_cast<std::int64_t>(AV_RL64(sd + 8 + 8 * i))
                           : -1;
}

// One frame may yield no packet or several, so this receives until the encoder wants more input or
// has ended. failure is logged only for a real error.
void receive_and_emit(OutputFileState& of, OutputStreamState& ost, const char* failure)
{
    AVCodecContext* enc = ost.enc_ctx.get();
    AVPacket* pkt = g_encoded_packet.get();
    for (;;) {
        const int ret = avcodec_receive_packet(enc, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return;
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s", failure);
            return;
        }
        const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
        // An encoder without delay answers with the packet of the frame just sent, and
        // encode_video_frame advances the counter only after this returns, so the counter still
        // holds that frame's time. It is in encoder units, hence the rescaling comes after.
        if (video && pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
            pkt->pts = ost.sync_counter;
        av_packet_rescale_ts(pkt, enc->time_base, ost.st->time_base);
        if (engine_settings().debug_ts)
            av_log(nullptr, AV_LOG_INFO, "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s\n",
                   video ? "video" : "audio", ts_text(pkt->pts).c_str(), ts_time_text(pkt->pts, ost.st->time_base).c_str(),
                   ts_text(pkt->dts).c_str(), ts_time_text(pkt->dts, ost.st->time_base).c_str());
        // Read now because emit_packet leaves the packet empty.
        const int size = pkt->size;
        emit_packet(of, pkt, ost);
        // The statistics come after emit_packet, which has stored this packet's quality and, on
        // writing, added its size to the stream total.
        if (video) {
            if (ost.logfile && enc->stats_out)
                std::fprintf(ost.logfile.get(), "%s", enc->stats_out);
            if (!engine_state().video_stats_path.empty() && size)
                write_video_stats(ost, size);
        }
        if (g_aborted)
            return;
    }
}

// Sends one frame and writes what the encoder gives back; false when the
// encoder refused the frame. failure is the fatal line for a refused send or
// receive; kind ("video", "audio") names the step for -benchmark_all.
bool encode_frame(OutputFileState& of, OutputStreamState& ost, AVFrame* frame, const char* failure, const char* kind)
{
    benchmark_mark(nullptr);
    if (avcodec_send_frame(ost.enc_ctx.get(), frame) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "%s", failure);
        return false;
    }
    // A failure to receive is logged in there but still counts as success here; only a refused
    // frame makes the caller stop.
    receive_and_emit(of, ost, failure);
    benchmark_mark("encode_%s %d.%d", kind, ost.file_index, ost.index);
    return true;
}

// Asks three sources in turn: the list of times, the expression, then the source's own key frames.
// The picture's pts must already be its output time in encoder units.
bool key_frame_forced(OutputStreamState& ost, AVFrame* picture)
{
    const double pts_time = static_cast<double>(picture->pts) * av_q2d(ost.enc_ctx->time_base);
    // The index only moves forward, so the list has to be in ascending order, in encoder time base
    // units. With times 0 and 50, pts 0 forces a key frame, 49 does not, and the first picture at
    // or after 50 does. One call uses up at most one entry.
    if (ost.forced_kf_index < static_cast<int>(ost.forced_kf_times.size()) &&
        picture->pts >= ost.forced_kf_times[ost.forced_kf_index]) {
        ++ost.forced_kf_index;
        return true;
    }
    if (ost.forced_kf_expr) {
        double* values = ost.forced_kf_expr_values;
        values[KfT] = pts_time;
        // The expression sees the values of the previous forced picture, as they are updated only
        // after it is evaluated. A picture already forced by the list returns earlier and does not
        // advance the picture number used here.
        const double result = av_expr_eval(ost.forced_kf_expr.get(), values, nullptr);
        bool forced = false;
        if (result) {
            forced = true;
            values[KfPrevForcedN] = values[KfN];
            values[KfPrevForcedT] = values[KfT];
            values[KfNForced] += 1;
        }
        values[KfN] += 1;
        return forced;
    }
    // Only the first six characters count, so anything after "source" is ignored.
    return ost.forced_keyframes.compare(0, 6, "source") == 0 && picture->key_frame == 1;
}

}  // namespace

// Must succeed before any frame is encoded or packet copied. Also clears the abort flag left by an
// earlier run. Returns 0, or an out-of-memory error if either packet could not be allocated.
int begin_encoding_run()
{
    g_aborted = false;
    g_encoded_packet.reset(av_packet_alloc());
    g_copied_packet.reset(av_packet_alloc());
    return g_encoded_packet && g_copied_packet ? 0 : AVERROR(ENOMEM);
}

// Nothing may be encoded, copied or drained after this until begin_encoding_run has been called
// again.
void end_encoding_run()
{
    g_encoded_packet.reset();
    g_copied_packet.reset();
}

bool run_aborted()
{
    return g_aborted;
}

// Stops the stream from taking more frames but leaves its muxer side open, so packets still inside
// the encoder can be written.
void finish_encoding(OutputStreamState& ost)
{
    OutputFileState& of = *engine_state().output_files[ost.file_index];
    ost.finished |= EncoderFinished;
    // With "shortest" the file's limit shrinks to where this stream ended, and the other streams
    // stop there by their own limit checks. Counter 250 at 1/25 gives 10000000 microseconds.
    if (of.shortest && ost.enc_ctx) {
        const std::int64_t end = av_rescale_q(ost.sync_counter, ost.enc_ctx->time_base, kMicroseconds);
        of.recording_time = std::min(of.recording_time, end);
    }
}

// Harder than finish_encoding: the muxer side closes too, so drain_encoders discards what the
// encoder still holds. With "shortest" the whole file ends at once, not at a common time.
void finish_stream(OutputStreamState& ost)
{
    EngineState& state = engine_state();
    const OutputFileState& of = *state.output_files[ost.file_index];
    ost.finished = EncoderFinished | MuxerFinished;
    if (of.shortest)
        for (auto& other : state.output_streams)
            if (other->file_index == ost.file_index)
                other->finished = EncoderFinished | MuxerFinished;
}

// The common way out for encoded, subtitle and copied packets. Times must be in the output
// stream's time base. The contents of pkt are used up, also when the packet is dropped at the
// frame limit.
void emit_packet(OutputFileState& of, AVPacket* pkt, OutputStreamState& ost)
{
    AVStream* st = ost.st;
    const AVMediaType type = st->codecpar->codec_type;
    AVCodecContext* enc = ost.enc_ctx.get();

    // Some encoders give their global header only with the first packets.
    if (!st->codecpar->extradata_size && enc && enc->extradata_size > 0) {
        // The stream parameters own their header and free it themselves, so they get their own
        // copy, with the zeroed padding the library's parsers may read beyond the end. If the
        // allocation fails, the parameters stay as they were.
        auto* data = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (data) {
            std::memcpy(data, enc->extradata, static_cast<std::size_t>(enc->extradata_size));
            av_freep(&st->codecpar->extradata);
            st->codecpar->extradata = data;
            st->codecpar->extradata_size = enc->extradata_size;
        }
    }

    const EngineSettings& settings = engine_settings();
    // Unset times pass through the repairs in write_packet untouched.
    if ((type == AVMEDIA_TYPE_VIDEO && settings.vsync == kSyncDrop) || (type == AVMEDIA_TYPE_AUDIO && settings.async < 0))
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;

    // Encoded pictures were counted when they were encoded.
    if (!(type == AVMEDIA_TYPE_VIDEO && ost.encoding_needed)) {
        // With a limit of 100, packets are let through while the count is 0 to 99; the next is
        // released unwritten.
        if (ost.frame_count >= ost.max_frames) {
            av_packet_unref(pkt);
            return;
        }
        ++ost.frame_count;
    }
    // Has to happen before the bitstream filter takes the packet and its side data.
    if (type == AVMEDIA_TYPE_VIDEO)
        read_quality_stats(ost, pkt);

    if (!ost.bsf_ctx) {
        write_packet(of, pkt, ost);
        return;
    }
    // On success the filter takes the contents and pkt is free to receive results. On failure pkt
    // is left unchanged, which is why it can still be written unfiltered below.
    int ret = av_bsf_send_packet(ost.bsf_ctx.get(), pkt);
    if (ret < 0) {
        log_bsf_failure(ost, ret);
        if (settings.xerror)
            av_packet_unref(pkt);
        else
            write_packet(of, pkt, ost);
        return;
    }
    // One packet in may give none or several out; the "try again" result just means that the
    // filter wants more input.
    while ((ret = av_bsf_receive_packet(ost.bsf_ctx.get(), pkt)) >= 0) {
        write_packet(of, pkt, ost);
        if (g_aborted)
            return;
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
        log_bsf_failure(ost, ret);
}

// Empties each sink into its encoder. flush is for the end of the run: a video sink that has ended
// then gets a closing call without a picture, which may repeat the last one. Returns 0, also after
// an abort, or an out-of-memory error.
int drain_graph_outputs(bool flush)
{
    EngineState& state = engine_state();
    const bool debug_ts = engine_settings().debug_ts;
    for (auto& ost_ptr : state.output_streams) {
        OutputStreamState& ost = *ost_ptr;
        if (!ost.graph_pad || !ost.graph_pad->sink || !ost.enc_ctx)
            continue;
        AVFilterContext* sink = ost.graph_pad->sink;
        OutputFileState& of = *state.output_files[ost.file_index];
        AVCodecContext* enc = ost.enc_ctx.get();
        AVFrame* frame = allocated_frame(ost.filtered_frame);
        if (!frame)
            return AVERROR(ENOMEM);

        for (;;) {
            if (g_aborted)
                return 0;
            // The flag takes only frames already waiting in the sink and does not make the graph
            // ask its inputs for more.
            const int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
            if (ret < 0) {
                if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                    av_log(nullptr, AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n",
                           library_error_text(ret).c_str());
                else if (flush && ret == AVERROR_EOF && av_buffersink_get_type(sink) == AVMEDIA_TYPE_VIDEO)
                    encode_video_frame(of, ost, nullptr, static_cast<double>(AV_NOPTS_VALUE));
                break;
            }
            // Frames of a finished stream are still pulled and thrown away, so that they do not
            // pile up in the sink.
            if (ost.finished) {
                av_frame_unref(frame);
                continue;
            }

            double exact = static_cast<double>(AV_NOPTS_VALUE);
            if (frame->pts != AV_NOPTS_VALUE) {
                const std::int64_t start = of.start_time == AV_NOPTS_VALUE ? 0 : of.start_time;
                const AVRational filter_tb = av_buffersink_get_time_base(sink);
                // Extra precision so the sync sees fractions of a frame.
                AVRational fine_tb = enc->time_base;
                // The shift keeps the finer denominator within an int. For 25 the logarithm is 4
                // and the 25 bits are clipped to 16, giving 1638400; for 90000 it is 16, giving 13
                // bits and 737280000.
                const int extra_bits = av_clip(29 - av_log2(static_cast<unsigned>(fine_tb.den)), 0, 16);
                fine_tb.den <<= extra_bits;
                exact = static_cast<double>(av_rescale_q(frame->pts, filter_tb, fine_tb) -
                                            av_rescale_q(start, kMicroseconds, fine_tb));
                exact /= static_cast<double>(1 << extra_bits);
                // A nudge of 1/131072 away from zero settles ties: 2.5 would round to the even 2,
                // but slightly more than 2.5 rounds to 3.
                exact += (exact > 0 ? 1.0 : -1.0) / (1 << 17);
                // The output's start time becomes zero, here in whole encoder ticks and in the
                // exact time above with fractions.
                frame->pts = av_rescale_q(frame->pts, filter_tb, enc->time_base) -
                             av_rescale_q(start, kMicroseconds, enc->time_base);
            }

            switch (av_buffersink_get_type(sink)) {
            case AVMEDIA_TYPE_VIDEO:
                // A ratio set for the output wins; otherwise the encoder follows each frame,
                // before that frame is encoded.
                if (!ost.frame_aspect_ratio.num)
                    enc->sample_aspect_ratio = frame->sample_aspect_ratio;
                if (debug_ts)
                    av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
                           ts_text(frame->pts).c_str(), ts_time_text(frame->pts, enc->time_base).c_str(), exact,
                           enc->time_base.num, enc->time_base.den);
                encode_video_frame(of, ost, frame, exact);
                break;
            case AVMEDIA_TYPE_AUDIO:
                // The break leaves only the switch, so this frame is released below without being
                // encoded and the loop goes on with the next.
                if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
                    enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
                    av_log(nullptr, AV_LOG_ERROR,
                           "Audio filter graph output is not normalized and encoder does not support parameter changes\n");
                    break;
                }
                encode_audio_frame(of, ost, frame);
                break;
            default:
                break;
            }
            // encode_video_frame may already have moved the contents out; releasing an emptied
            // frame does nothing.
            av_frame_unref(frame);
        }
    }
    return 0;
}

// Compares the picture's time with the sync counter to decide how often to encode it, and how
// often to repeat the previous picture first. exact_time is the picture's time in encoder units
// with its fraction. A null picture marks the end, where only repeats are possible. The contents
// of picture may be moved away.
void encode_video_frame(OutputFileState& of, OutputStreamState& ost, AVFrame* picture, double exact_time)
{
    EngineState& state = engine_state();
    const EngineSettings& settings = engine_settings();
    AVCodecContext* enc = ost.enc_ctx.get();
    InputStreamState* ist = source_stream(ost);

    // Nominal duration of a picture, in encoder time base units.
    double duration = 0;
    // At 25 pictures a second the duration is 1 tick in a time base of 1/25 and 2 ticks in 1/50.
    // Without a known rate it stays 0.
    if (ost.graph_pad && ost.graph_pad->sink) {
        const AVRational sink_rate = av_buffersink_get_frame_rate(ost.graph_pad->sink);
        if (sink_rate.num > 0 && sink_rate.den > 0)
            duration = 1 / (av_q2d(sink_rate) * av_q2d(enc->time_base));
    }
    // The output's own rate can only shorten the duration, not lengthen it.
    if (ist && ist->st->start_time != AV_NOPTS_VALUE && ost.frame_rate.num > 0 && ost.frame_rate.den > 0)
        duration = std::min(duration, 1 / (av_q2d(ost.frame_rate) * av_q2d(enc->time_base)));
    // Without filters the decoded picture's own duration wins if it rounds to at least one tick:
    // 3600 at 1/90000 is one tick of 1/25.
    if (ost.filters.empty() && ost.filters_script.empty() && picture && ist) {
        const double frames = static_cast<double>(picture->pkt_duration) * av_q2d(ist->st->time_base) / av_q2d(enc->time_base);
        const long rounded = std::lrint(frames);
        if (rounded > 0)
            duration = static_cast<double>(rounded);
    }

    int copies = 1;   // pictures encoded now
    int repeats = 0;  // of which the previous picture again
    if (!picture) {
        // The median ignores a single odd value: recent repeats of 0, 3, 0 give none at the end,
        // while 1, 1, 0 gives one.
        copies = repeats = median3(ost.last_kept_counts[0], ost.last_kept_counts[1], ost.last_kept_counts[2]);
    } else {
        // gap runs from the counter to the picture's start, span to its end. With the counter at
        // 10, a time of 12 and a duration of 1, gap is 2 and span is 3.
        double gap = exact_time - static_cast<double>(ost.sync_counter);
        double span = gap + duration;

        int method = settings.vsync;
        if (method == kSyncAuto) {
            const AVOutputFormat* format = of.ctx->oformat;
            if (!std::strcmp(format->name, "avi"))
                method = kSyncVfr;
            else if (format->flags & AVFMT_VARIABLE_FPS)
                method = (format->flags & AVFMT_NOTIMESTAMPS) ? kSyncPassthrough : kSyncVfr;
            else
                method = kSyncCfr;
            if (ist && method == kSyncCfr) {
                const InputFileState& file = *state.input_files[ist->file_index];
                if (file.stream_count == 1 && file.input_ts_offset == 0)
                    method = kSyncCfrKeepStart;
            }
            // Copied timestamps may start far from zero, and plain cfr would fill that distance
            // with repeats.
            if (method == kSyncCfr && settings.copyts)
                method = kSyncCfrKeepStart;
        }

        // A picture that starts before the counter but ends after it loses its early part and
        // keeps its end. A gap of -0.3 with duration 1 becomes gap 0 and duration 0.7, while span
        // stays 0.7.
        if (gap < 0 && span > 0 && method != kSyncPassthrough && method != kSyncDrop) {
            if (gap < -0.6)
                av_log(nullptr, AV_LOG_WARNING, "Past duration %f too large\n", -gap);
            else
                av_log(nullptr, AV_LOG_DEBUG, "Cliping frame in rate conversion by %f\n", -gap);
            const double shift = std::min(-gap, duration);
            exact_time += shift;
            duration -= shift;
            gap += shift;
        }

        switch (method) {
        case kSyncCfrKeepStart:
            // span minus duration is the gap. A first picture at time 5 moves the counter to 5 and
            // is encoded once, instead of being preceded by filler.
            if (ost.frame_count == 0 && span - duration >= 0.5) {
                av_log(nullptr, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                       static_cast<int>(std::lrint(span - duration)));
                span = duration;
                gap = 0;
                ost.sync_counter = std::llrint(exact_time);
            }
            [[fallthrough]];
        case kSyncCfr:
            // The first picture is exempt from the drop threshold. Apart from that threshold, a
            // span between -1.1 and 1.1 gives exactly one picture, so small timing jitter neither
            // drops nor repeats.
            if (settings.frame_drop_threshold != 0 && span < settings.frame_drop_threshold && ost.frame_count)
                copies = 0;
            else if (span < -1.1)
                copies = 0;
            else if (span > 1.1) {
                // A span of 3 with a gap of 2 gives three pictures and, from 1.4 rounded, one
                // repeat: the previous picture once, then the new one twice.
                copies = static_cast<int>(std::lrint(span));
                if (gap > 1.1)
                    repeats = static_cast<int>(std::llrint(gap - 0.6));
            }
            break;
        case kSyncVfr:
            // A span above -0.6 and up to 0.6 encodes the picture at the counter as it stands;
            // beyond that the counter jumps to the picture's own time.
            if (span <= -0.6)
                copies = 0;
            else if (span > 0.6)
                ost.sync_counter = std::llrint(exact_time);
            break;
        case kSyncDrop:
        case kSyncPassthrough:
            ost.sync_counter = std::llrint(exact_time);
            break;
        default:
            break;
        }
    }

    // Makes the frame limit exact: with 99 of 100 encoded, three copies become one. The history
    // below is stored after this cut, so it holds repeats within the limit.
    copies = static_cast<int>(std::min<std::int64_t>(copies, ost.max_frames - ost.frame_count));
    copies = std::max(copies, 0);
    repeats = std::min(repeats, copies);
    ost.last_kept_counts[2] = ost.last_kept_counts[1];
    ost.last_kept_counts[1] = ost.last_kept_counts[0];
    ost.last_kept_counts[0] = repeats;

    // A picture that was not encoded when it came may still be shown as a repeat by the next call.
    // It counts as dropped only now, when that call repeats nothing.
    if (repeats == 0 && ost.prev_was_dropped) {
        ++state.dropped_frames;
        av_log(nullptr, AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n", ost.frame_count,
               ost.st->index, ost.previous_picture ? ost.previous_picture->pts : AV_NOPTS_VALUE);
    }
    // First showings are not duplicates: a stands for a held-back picture shown now for the first
    // time, b for the new picture. Three copies with one repeat count as two duplicates, or as one
    // if the previous picture had been held back.
    const int a = (repeats > 0 && ost.prev_was_dropped) ? 1 : 0;
    const int b = copies > repeats ? 1 : 0;
    if (copies > a + b) {
        // Keeps a large jump in time from flooding the encoder: a threshold of 10 lets at most 300
        // copies through. The counter is not moved.
        if (static_cast<float>(copies) > settings.dts_error_threshold * 30) {
            av_log(nullptr, AV_LOG_ERROR, "%d frame duplication too large, skipping\n", copies - 1);
            ++state.dropped_frames;
            return;
        }
        state.duplicated_frames += copies - a - b;
        av_log(nullptr, AV_LOG_VERBOSE, "*** %d dup!\n", copies - 1);
    }
    // True when each encoded picture was a repeat, or none was encoded, so the new one is only
    // kept for later.
    ost.prev_was_dropped = (copies == repeats && picture) ? 1 : 0;
    ost.last_dropped = ost.prev_was_dropped;

    for (int i = 0; i < copies; ++i) {
        // Repeats come first, in display order. If no previous picture is kept, the new one takes
        // their place; at the end of the stream there may be neither.
        AVFrame* in_picture = (i < repeats && ost.previous_picture) ? ost.previous_picture.get() : picture;
        if (!in_picture)
            return;
        in_picture->pts = ost.sync_counter;
        if (!within_recording_time(ost))
            return;

        // A negative setting leaves the picture's own field order alone.
        if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) && ost.top_field_first >= 0)
            in_picture->top_field_first = !!ost.top_field_first;
        if (in_picture->interlaced_frame) {
            if (enc->codec->id == AV_CODEC_ID_MJPEG)
                ost.st->codecpar->field_order = in_picture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
            else
                ost.st->codecpar->field_order = in_picture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
        } else {
            ost.st->codecpar->field_order = AV_FIELD_PROGRESSIVE;
        }
        in_picture->quality = enc->global_quality;
        // The type left by the decoder is cleared, since an encoder may take it as a request; only
        // key_frame_forced sets one again.
        in_picture->pict_type = AV_PICTURE_TYPE_NONE;
        if (key_frame_forced(ost, in_picture)) {
            in_picture->pict_type = AV_PICTURE_TYPE_I;
            av_log(nullptr, AV_LOG_DEBUG, "Forced keyframe at time %f\n",
                   static_cast<double>(in_picture->pts) * av_q2d(enc->time_base));
        }
        if (settings.debug_ts)
            av_log(nullptr, AV_LOG_INFO, "encoder <- type:video frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                   ts_text(in_picture->pts).c_str(), ts_time_text(in_picture->pts, enc->time_base).c_str(),
                   enc->time_base.num, enc->time_base.den);
        ++ost.frames_encoded;

        if (!encode_frame(of, ost, in_picture, "Video encoding failed\n", "video") || g_aborted)
            return;
        // Advanced only after encoding, because receive_and_emit uses the counter as the time of a
        // packet that has none.
        ++ost.sync_counter;
        ++ost.frame_count;
    }

    // Keep the picture for repeats: a move, the caller only releases it.
    if (picture) {
        // Kept even if it was not encoded, so that the next call can still show it as a repeat.
        if (AVFrame* kept = allocated_frame(ost.previous_picture)) {
            av_frame_unref(kept);
            av_frame_move_ref(kept, picture);
        }
    } else if (ost.previous_picture) {
        av_frame_unref(ost.previous_picture.get());
    }
}

// The counter is the position of the next sample, so the encoder time base must tick once per
// sample: pts 2048 with 1024 samples moves it to 3072. A frame without a time, or any frame with a
// negative async setting, simply continues at the counter.
void encode_audio_frame(OutputFileState& of, OutputStreamState& ost, AVFrame* frame)
{
    AVCodecContext* enc = ost.enc_ctx.get();
    if (!within_recording_time(ost))
        return;
    if (frame->pts == AV_NOPTS_VALUE || engine_settings().async < 0)
        frame->pts = ost.sync_counter;
    ost.sync_counter = frame->pts + frame->nb_samples;
    ost.samples_encoded += static_cast<std::uint64_t>(frame->nb_samples);
    ++ost.frames_encoded;

    if (engine_settings().debug_ts)
        av_log(nullptr, AV_LOG_INFO, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
               ts_text(frame->pts).c_str(), ts_time_text(frame->pts, enc->time_base).c_str(), enc->time_base.num,
               enc->time_base.den);

    encode_frame(of, ost, frame, "Audio encoding failed (avcodec_encode_audio2)\n", "audio");
}

// Encodes into the shared buffer and copies the result into a packet. The times in sub are in
// microseconds and its display times in milliseconds; both are changed here.
void encode_subtitle(OutputFileState& of, OutputStreamState& ost, InputStreamState&, AVSubtitle* sub)
{
    EngineState& state = engine_state();
    AVCodecContext* enc = ost.enc_ctx.get();
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        return;
    }
    if (state.subtitle_buffer.empty()) {
        try {
            state.subtitle_buffer.resize(kSubtitleBufferSize);
        } catch (const std::bad_alloc&) {
            av_log(nullptr, AV_LOG_FATAL, "Failed to allocate subtitle_out\n");
            return;
        }
    }
    // DVB subtitles need a second, empty one that clears the screen.
    const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    const int passes = dvb ? 2 : 1;
    std::int64_t pts = sub->pts;
    if (of.start_time != AV_NOPTS_VALUE)
        pts -= of.start_time;
    AVPacket* pkt = g_encoded_packet.get();
    for (int i = 0; i < passes; ++i) {
        // The clearing pass encodes with no rectangles, but sub still owns them, so the count must
        // be put back for whoever frees it.
        const unsigned saved_rects = sub->num_rects;
        ost.sync_counter = av_rescale_q(pts, kMicroseconds, enc->time_base);
        if (!within_recording_time(ost))
            return;
        // The display start moves into the pts and the end becomes a length. In the first pass,
        // pts 5 s with display from 200 to 1200 ms becomes 5.2 s with a length of 1000 ms.
        sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kMicroseconds);
        sub->end_display_time -= sub->start_display_time;
        sub->start_display_time = 0;
        if (i == 1)
            sub->num_rects = 0;
        ++ost.frames_encoded;
        const int size = avcodec_encode_subtitle(enc, state.subtitle_buffer.data(), kSubtitleBufferSize, sub);
        if (i == 1)
            sub->num_rects = saved_rects;
        if (size < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Subtitle encoding failed\n");
            return;
        }
        // The packet needs its own memory: the muxer may hold it for interleaving while the shared
        // buffer is filled again.
        if (av_new_packet(pkt, size) < 0)
            return;
        std::memcpy(pkt->data, state.subtitle_buffer.data(), static_cast<std::size_t>(size));
        pkt->pts = av_rescale_q(sub->pts, kMicroseconds, ost.st->time_base);
        pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost.st->time_base);
        // 90 ticks per millisecond suit a stream time base of 1/90000. The clearing packet is
        // moved later by the display length, 90000 ticks for 1000 ms; the first is not moved, as
        // its start is already 0.
        if (dvb)
            pkt->pts += 90 * static_cast<std::int64_t>(i == 0 ? sub->start_display_time : sub->end_display_time);
        pkt->dts = pkt->pts;
        emit_packet(of, pkt, ost);
        if (g_aborted)
            return;
    }
}

// Sends a packet to the output without decoding. pkt stays untouched, so the same packet can feed
// several outputs.
void copy_packet(InputStreamState& ist, OutputStreamState& ost, const AVPacket* pkt)
{
    EngineState& state = engine_state();
    OutputFileState& of = *state.output_files[ost.file_index];
    const InputFileState& file = *state.input_files[ist.file_index];
    const std::int64_t start = of.start_time == AV_NOPTS_VALUE ? 0 : of.start_time;
    const std::int64_t ost_tb_start = av_rescale_q(start, kMicroseconds, ost.st->time_base);
    const std::int64_t ist_tb_start = av_rescale_q(start, kMicroseconds, ist.st->time_base);

    // A copy normally begins at a key frame, as what comes before it cannot be decoded alone.
    // emit_packet raises the count, so this and the next test apply only until a first packet gets
    // through.
    if (ost.frame_count == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost.copy_initial_nonkeyframes)
        return;
    // Without a pts the stream's predicted time, in microseconds, is compared with the start
    // instead.
    if (ost.frame_count == 0 && !ost.copy_prior_start) {
        if (pkt->pts == AV_NOPTS_VALUE ? ist.present_time < start : pkt->pts < ist_tb_start)
            return;
    }
    // With a start of 10 s and a limit of 5 s the stream ends at 15 s of input time.
    if (of.recording_time != kNoLimit && ist.present_time >= of.recording_time + start) {
        finish_encoding(ost);
        return;
    }
    if (file.recording_time != kNoLimit) {
        // The stream's times start at 0 unless timestamps are copied.
        std::int64_t file_start = 0;
        // Copied timestamps keep their original offset, so the point where the input's limit is
        // reached must move by the same amount.
        if (engine_settings().copyts) {
            if (file.start_time != AV_NOPTS_VALUE)
                file_start += file.start_time;
            if (!engine_settings().start_at_zero && file.ctx->start_time != AV_NOPTS_VALUE)
                file_start += file.ctx->start_time;
        }
        if (ist.present_time >= file.recording_time + file_start) {
            finish_encoding(ost);
            return;
        }
    }

    const AVMediaType type = ost.st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO)
        ++ost.sync_counter;

    AVPacket* opkt = g_copied_packet.get();
    // A new reference shares the data but has its own times, so the changes below do not reach the
    // caller's packet.
    if (av_packet_ref(opkt, pkt) < 0)
        return;
    opkt->pts = pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, ist.st->time_base, ost.st->time_base) - ost_tb_start
                                           : AV_NOPTS_VALUE;
    // A missing dts is filled from the stream's predicted decode time, whereas a missing pts stays
    // unset.
    opkt->dts = (pkt->dts == AV_NOPTS_VALUE ? av_rescale_q(ist.decode_time, kMicroseconds, ost.st->time_base)
                                            : av_rescale_q(pkt->dts, ist.st->time_base, ost.st->time_base)) -
                ost_tb_start;
    const AVCodecContext* dec = ist.dec_ctx.get();
    // Rescaling each audio packet alone would add up rounding errors, as 1024 samples at 44100 Hz
    // are 23.2 ms and not a whole number of milliseconds. The residue kept in the input stream
    // carries the remainder from packet to packet. Pts and dts become equal.
    if (type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE && dec->sample_rate > 0) {
        int duration = av_get_audio_frame_duration(ist.dec_ctx.get(), pkt->size);
        if (!duration)
            duration = dec->frame_size;
        opkt->dts = opkt->pts = av_rescale_delta(ist.st->time_base, pkt->dts, AVRational{1, dec->sample_rate}, duration,
                                                 &ist.rescale_residue, ost.st->time_base) -
                                ost_tb_start;
    }
    opkt->duration = av_rescale_q(pkt->duration, ist.st->time_base, ost.st->time_base);
    emit_packet(of, opkt, ost);
    av_packet_unref(opkt);
}

// Fetches what encoders and then bitstream filters still hold at the end. The order matters,
// because the encoders' last packets pass through the filters. The encoders take no more frames
// afterwards.
void drain_encoders()
{
    EngineState& state = engine_state();
    AVPacket* pkt = g_encoded_packet.get();
    for (auto& ost_ptr : state.output_streams) {
        OutputStreamState& ost = *ost_ptr;
        AVCodecContext* enc = ost.enc_ctx.get();
        if (!ost.encoding_needed || !enc || !avcodec_is_open(enc))
            continue;
        const bool audio = enc->codec_type == AVMEDIA_TYPE_AUDIO;
        const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
        // Subtitles are encoded by a direct call with nothing to drain; audio encoders with a
        // frame size of 0 or 1 are passed over too.
        if ((audio && enc->frame_size <= 1) || (!audio && !video))
            continue;
        OutputFileState& of = *state.output_files[ost.file_index];
        const char* kind = audio ? "Audio" : "Video";

        int ret = avcodec_send_frame(enc, nullptr);
        // An end-of-file answer means the encoder was already told to finish, so its packets can
        // still be fetched.
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_FATAL, "%s encoding failed\n", kind);
            return;
        }
        for (;;) {
            benchmark_mark(nullptr);
            ret = avcodec_receive_packet(enc, pkt);
            benchmark_mark("flush %s %d.%d", kind, ost.file_index, ost.index);
            if (ret == AVERROR_EOF || ret == AVERROR(EAGAIN))
                break;
            if (ret < 0) {
                av_log(nullptr, AV_LOG_FATAL, "%s encoding failed\n", kind);
                return;
            }
            if (ost.logfile && enc->stats_out)
                std::fprintf(ost.logfile.get(), "%s", enc->stats_out);
            // Packets of a closed stream are still received, so the encoder runs to its end and
            // its log above stays complete.
            if (ost.finished & MuxerFinished) {
                av_packet_unref(pkt);
                continue;
            }
            av_packet_rescale_ts(pkt, enc->time_base, ost.st->time_base);
            const int size = pkt->size;
            emit_packet(of, pkt, ost);
            if (g_aborted)
                return;
            if (video && !state.video_stats_path.empty())
                write_video_stats(ost, size);
        }
    }
    // Bitstream filters may hold packets back until they see the end.
    for (auto& ost_ptr : state.output_streams) {
        OutputStreamState& ost = *ost_ptr;
        if (!ost.bsf_ctx || (ost.finished & MuxerFinished))
            continue;
        OutputFileState& of = *state.output_files[ost.file_index];
        // These packets go straight to write_packet: the frame limit was applied when their input
        // entered the filter.
        if (av_bsf_send_packet(ost.bsf_ctx.get(), nullptr) < 0)
            continue;
        while (av_bsf_receive_packet(ost.bsf_ctx.get(), pkt) >= 0) {
            write_packet(of, pkt, ost);
            if (g_aborted)
                return;
        }
    }
}

// Writes one line for the packet just emitted, using the quality and total size stored on the way.
// The file is opened at the first call; if that fails, nothing is written and the next call tries
// again.
void write_video_stats(OutputStreamState& ost, int frame_size)
{
    EngineState& state = engine_state();
    AVCodecContext* enc = ost.enc_ctx.get();
    if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    if (!state.video_stats_file) {
        state.video_stats_file.reset(std::fopen(state.video_stats_path.c_str(), "w"));
        if (!state.video_stats_file) {
            std::perror("fopen");
            return;
        }
    }
    std::FILE* file = state.video_stats_file.get();
    std::fprintf(file, "frame= %5d q= %2.1f ", static_cast<int>(ost.st->nb_frames),
                 static_cast<double>(ost.quality) / FF_QP2LAMBDA);
    // A negative error means the encoder gave none. The squared error is averaged over the picture
    // and set against the peak of 255: a mean of 65.025 is a thousandth of 65025, which gives 30
    // dB.
    if (ost.error[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
        std::fprintf(file, "PSNR= %6.2f ",
                     -10.0 * std::log10(static_cast<double>(ost.error[0]) / (enc->width * enc->height * 255.0 * 255.0)));
    std::fprintf(file, "f_size= %6d ", frame_size);
    double seconds = static_cast<double>(av_stream_get_end_pts(ost.st)) * av_q2d(ost.st->time_base);
    // The floor avoids a division by zero when the stream has no length yet.
    if (seconds < 0.01)
        seconds = 0.01;
    // Treats the picture as lasting one encoder tick: 5000 bytes at 1/25 are 1000 kbit/s. The
    // average uses all bytes written over the stream's time so far.
    const double bitrate = frame_size * 8 / av_q2d(enc->time_base) / 1000.0;
    const double average = static_cast<double>(ost.data_size) * 8 / seconds / 1000.0;
    std::fprintf(file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                 static_cast<double>(ost.data_size) / 1024, seconds, bitrate, average);
    std::fprintf(file, "type= %c\n", av_get_picture_type_char(static_cast<AVPictureType>(ost.pict_type)));
}

}  // namespace cantora::engine
