/*
 * Feeds the packets of an input stream through its decoder and passes the results to filtergraph
 * inputs, subtitle encoders and stream copies. handle_input_packet drives the work: it keeps the
 * stream's clocks, loops over the decode function for the media type, closes the graph inputs once
 * the decoder is drained, then copies the packet as it was read. Audio and video share one
 * send-and-receive step and rebuild the fed graphs when frame parameters change. Subtitles bound
 * for graphs are painted on a canvas picture, which a heartbeat repeats when a graph runs short.
 * The clocks are in microseconds, and a null packet means end of input.
 */
#include "engine/transcode/decode.h"

#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/benchmark.h"
#include "engine/transcode/encode.h"
#include "engine/transcode/setup.h"
#include "engine/transcode/timestamp_text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace cantora::engine {

namespace {

void count_decode(bool failed)
{
    engine_state().count_decode_result(failed);
}

// Sends pkt (null or empty at the end) when a send is pending, then receives
// one frame. A decoder that is full keeps the send pending for the next call;
// a decoder already drained answers end-of-file, which is no error.
int send_and_receive(AVCodecContext* dec, AVPacket* pkt, bool& send_pending, AVFrame* frame, int* got_output)
{
    *got_output = 0;
    if (send_pending) {
        const int ret = avcodec_send_packet(dec, pkt && pkt->size > 0 ? pkt : nullptr);
        // Any answer but try-again settles the send, even an error, so a bad packet is not offered
        // twice.
        if (ret != AVERROR(EAGAIN))
            send_pending = false;
        if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            return ret;
    }
    // Runs even when nothing was sent: this is how further frames of an earlier packet are
    // fetched.
    const int ret = avcodec_receive_frame(dec, frame);
    // "Needs more input" and "fully drained" look the same to the caller: success without a frame.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return 0;
    if (ret < 0)
        return ret;
    *got_output = 1;
    return 0;
}

// Pushes the frame into every graph input of the stream; all but the last
// take a new reference, the last takes the frame. A source that has ended is
// skipped; the first other failure is returned. The frame is empty afterwards.
int push_to_graph_inputs(InputStreamState& ist, AVFrame* frame, bool fill_sample_aspect)
{
    int ret = 0;
    const std::size_t count = ist.filter_pads.size();
    for (std::size_t i = 0; i < count; ++i) {
        InputFilterPad* pad = ist.filter_pads[i];
        if (!pad->source)
            continue;  // its graph could not be rebuilt; it is not fed any more
        // Fills the aspect ratio from the stream only where the frame has none of its own.
        if (fill_sample_aspect && !frame->sample_aspect_ratio.num)
            frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;
        // With three inputs, the first two get references and the third takes the frame itself.
        const int flags = AV_BUFFERSRC_FLAG_PUSH | (i + 1 < count ? AV_BUFFERSRC_FLAG_KEEP_REF : 0);
        ret = av_buffersrc_add_frame_flags(pad->source, frame, flags);
        // Clearing end-of-file lets the remaining inputs still get the frame, and keeps one
        // finished graph from looking like a failure.
        if (ret == AVERROR_EOF)
            ret = 0;
        if (ret < 0)
            break;
    }
    // Needed when the last input was skipped or the loop broke off, since nobody has taken the
    // frame then.
    av_frame_unref(frame);
    return ret;
}

// Rebuilds every graph the stream feeds. A graph that fails is taken out of
// service: its sources and sinks are forgotten and its outputs end, so the
// rest of the run neither feeds it nor waits for it.
int rebuild_fed_graphs(InputStreamState& ist)
{
    EngineState& state = engine_state();
    for (auto& graph : state.graph_filters) {
        if (!feeds_graph(*graph, ist))
            continue;
        if (build_graph(*graph) >= 0 && check_graph_channel_references(*graph) >= 0)
            continue;
        av_log(nullptr, AV_LOG_FATAL, "Error reinitializing filters!\n");
        // The sources and sinks belong to the library graph freed below, so the pointers must go
        // with it. The feeding code tests for a null source.
        for (auto& pad : graph->input_pads)
            pad->source = nullptr;
        for (auto& pad : graph->output_pads) {
            pad->sink = nullptr;
            if (pad->stream)
                finish_encoding(*pad->stream);
        }
        graph->lib_graph.reset();
        state.failure_status = 1;
        return -1;
    }
    return 0;
}

// A picture's duration in microseconds: the packet's, else one frame of the
// decoder's rate with the parser's repeat count; 0 when neither is known.
std::int64_t picture_duration(const AVStream* st, const AVCodecContext* dec, const AVPacket* pkt)
{
    // The packet's duration is in the stream's time base and wins over any estimate.
    if (pkt && pkt->duration)
        return av_rescale_q(pkt->duration, st->time_base, kMicroseconds);
    if (dec->framerate.num == 0 || dec->framerate.den == 0 || dec->ticks_per_frame <= 0)
        return 0;
    const AVCodecParserContext* parser = av_stream_get_parser(st);
    // Without packet duration, at 25 fps with 2 ticks per frame and no parser, the result is
    // 1000000 * 1 * 2 / 25 / 2 = 40000 µs. A parser reporting repeat_pict 2 gives 3 ticks and so
    // 60000 µs.
    const int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
    return static_cast<std::int64_t>(AV_TIME_BASE) * dec->framerate.den * ticks / dec->framerate.num /
           dec->ticks_per_frame;
}

std::string layout_text(const AVChannelLayout& layout)
{
    // Longer descriptions are truncated to fit, which is enough for the log line that uses them.
    char text[64] = "";
    av_channel_layout_describe(&layout, text, sizeof text);
    return text;
}

// True when ost takes its data from ist, has not finished, and the stream's present_time has
// reached the output's start time, if one is set. Used for stream copies and for subtitle encoding
// alike, so present_time must be up to date before the call.
bool passes_copy_test(const InputStreamState& ist, const OutputStreamState& ost)
{
    if (source_stream(ost) != &ist || ost.finished)
        return false;
    const OutputFileState& of = *engine_state().output_files[ost.file_index];
    return of.start_time == AV_NOPTS_VALUE || ist.present_time >= of.start_time;
}

// --- subtitle canvas -------------------------------------------------------

int blank_canvas(InputStreamState& ist)
{
    AVFrame* canvas = ist.canvas_frame.get();
    // Drops the old buffer instead of painting over it, because a graph may still hold a reference
    // to the picture pushed last.
    av_frame_unref(canvas);
    canvas->width = ist.canvas_width;
    canvas->height = ist.canvas_height;
    canvas->format = AV_PIX_FMT_RGB32;
    const int ret = av_frame_get_buffer(canvas, 0);
    if (ret < 0)
        return ret;
    // Zero in all four bytes is fully transparent black. The line size is used rather than the
    // width so that row padding is covered too.
    std::memset(canvas->data[0], 0, static_cast<std::size_t>(canvas->height) * canvas->linesize[0]);
    return 0;
}

// Paints one bitmap rectangle by looking up each pixel's index in the rectangle's palette. Pixels
// are overwritten, not blended, so where rectangles overlap the later one wins. A rectangle of
// another type or one that leaves the canvas is skipped whole with a warning.
void draw_rectangle(AVFrame* canvas, const AVSubtitleRect& rect)
{
    if (rect.type != SUBTITLE_BITMAP) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    // Touching the edge is allowed: on a canvas 720 wide, x 700 with w 20 passes and w 21 does
    // not.
    if (rect.x < 0 || rect.y < 0 || rect.x + rect.w > canvas->width || rect.y + rect.h > canvas->height) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle overflowing\n");
        return;
    }
    const auto* palette = reinterpret_cast<const std::uint32_t*>(rect.data[1]);
    for (int y = 0; y < rect.h; ++y) {
        const std::uint8_t* src = rect.data[0] + static_cast<std::ptrdiff_t>(y) * rect.linesize[0];
        // The row offset is in bytes and is applied before the cast; rect.x is in pixels and is
        // added after it.
        auto* dst = reinterpret_cast<std::uint32_t*>(canvas->data[0] + static_cast<std::ptrdiff_t>(rect.y + y) * canvas->linesize[0]) + rect.x;
        for (int x = 0; x < rect.w; ++x)
            dst[x] = palette[src[x]];
    }
}

// Sends the current canvas to the stream's live graph inputs under the given time, in the stream's
// time base. Each input gets its own reference, so the canvas stays available for the next
// heartbeat. Failures are only logged, and an input that has ended is passed over silently.
void push_canvas(InputStreamState& ist, std::int64_t pts)
{
    AVFrame* canvas = ist.canvas_frame.get();
    canvas->pts = pts;
    ist.canvas_last_pts = pts;
    for (InputFilterPad* pad : ist.filter_pads) {
        if (!pad->source)
            continue;
        const int ret = av_buffersrc_add_frame_flags(pad->source, canvas, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (ret != AVERROR_EOF && ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
                   library_error_text(ret).c_str());
    }
}

// Draws the subtitle (or an empty picture when sub is null) and pushes it.
void render_canvas(InputStreamState& ist, const AVSubtitle* sub)
{
    // Lets the subtitle path call this for streams that have no canvas as well.
    if (!ist.canvas_frame)
        return;
    std::int64_t pts, end_pts;
    if (sub) {
        // The subtitle's pts is in microseconds but its display times are in milliseconds. With
        // pts 2000000 and a start of 500, the picture begins at 2500000 µs, or 2500 in a 1/1000
        // time base.
        pts = av_rescale_q(sub->pts + static_cast<std::int64_t>(sub->start_display_time) * 1000, kMicroseconds, ist.st->time_base);
        end_pts = av_rescale_q(sub->pts + static_cast<std::int64_t>(sub->end_display_time) * 1000, kMicroseconds, ist.st->time_base);
    } else {
        // The empty picture begins where the previous one ended. Its own end is set to the largest
        // value, so it does not expire and get blanked again.
        pts = ist.canvas_end_pts;
        end_pts = INT64_MAX;
    }
    if (blank_canvas(ist) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    if (sub)
        for (unsigned i = 0; i < sub->num_rects; ++i)
            draw_rectangle(ist.canvas_frame.get(), *sub->rects[i]);
    push_canvas(ist, pts);
    // Stored only after a successful redraw; if no canvas could be made, the old end stays and a
    // later heartbeat can try again.
    ist.canvas_end_pts = end_pts;
}

}  // namespace

// Uses the time reached by one stream to keep the subtitle canvases of the same file moving, so
// that a graph waiting for a subtitle picture is not stalled while no subtitle arrives. An unset
// time does nothing.
void subtitle_canvas_heartbeat(InputStreamState& ist, std::int64_t pts)
{
    if (pts == AV_NOPTS_VALUE)
        return;
    EngineState& state = engine_state();
    const InputFileState& file = *state.input_files[ist.file_index];
    for (int i = 0; i < file.stream_count; ++i) {
        InputStreamState& sub = *state.input_streams[file.first_stream_index + i];
        if (!sub.canvas_frame)
            continue;
        // One unit earlier than the given time, so the repeated picture lies just before it: 90000
        // in 1/90000 becomes 999 in 1/1000.
        const std::int64_t pts2 = av_rescale_q(pts, ist.st->time_base, sub.st->time_base) - 1;
        // Pictures already pushed up to here need no heartbeat.
        if (sub.canvas_last_pts != AV_NOPTS_VALUE && sub.canvas_last_pts >= pts2)
            continue;
        // Replaces a picture whose display time is over. A canvas without a buffer is also drawn
        // here first, since push_canvas needs one.
        if (pts2 >= sub.canvas_end_pts || !sub.canvas_frame->data[0])
            render_canvas(sub, nullptr);
        unsigned failed_requests = 0;
        // A non-zero count means that some graph asked its source for a picture and got none; only
        // then is the canvas repeated with a newer time.
        for (InputFilterPad* pad : sub.filter_pads)
            if (pad->source)
                failed_requests += av_buffersrc_get_nb_failed_requests(pad->source);
        if (failed_requests)
            push_canvas(sub, pts2);
    }
}

// Decodes at most one audio frame, moves the clocks on, rebuilds the graphs if the format changed,
// and pushes the frame with its time counted in samples. Returns 0 without output when the decoder
// needs more data. The packet's pts is used up by the call, so handle_input_packet restores it
// later.
int decode_audio_packet(InputStreamState& ist, AVPacket* pkt, bool& send_pending, int* got_output, bool* decode_failed)
{
    AVCodecContext* dec = ist.dec_ctx.get();
    *decode_failed = false;
    AVFrame* frame = allocated_frame(ist.decoded_frame);
    if (!frame)
        return AVERROR(ENOMEM);

    benchmark_mark(nullptr);
    int ret = send_and_receive(dec, pkt, send_pending, frame, got_output);
    benchmark_mark("decode_audio %d.%d", ist.file_index, ist.st->index);
    // The rate is a divisor further down, so a frame without a usable one is turned into a
    // decoding error here.
    if (ret >= 0 && *got_output && dec->sample_rate <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Sample rate %d invalid\n", dec->sample_rate);
        ret = AVERROR_INVALIDDATA;
    }
    // A call that neither gave a frame nor failed has no result to count.
    if (*got_output || ret < 0)
        count_decode(ret < 0);
    if (ret < 0) {
        *decode_failed = true;
        *got_output = 0;
        av_frame_unref(frame);
        return ret;
    }
    if (!*got_output)
        return 0;

    ist.samples_decoded += static_cast<std::uint64_t>(frame->nb_samples);
    ++ist.frames_decoded;
    // For example, 1024 samples at 48000 Hz move the predictions on by 21333 µs.
    const std::int64_t advance = static_cast<std::int64_t>(AV_TIME_BASE) * frame->nb_samples / dec->sample_rate;
    if (ist.predicted_present_time != AV_NOPTS_VALUE)
        ist.predicted_present_time += advance;
    if (ist.predicted_decode_time != AV_NOPTS_VALUE)
        ist.predicted_decode_time += advance;

    // A decoder that gives no channel order would otherwise differ from the
    // guessed layout on every frame.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
        dec->ch_layout.nb_channels == frame->ch_layout.nb_channels)
        av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);

    FrameParams& params = ist.current_frame_params;
    // Compared with the last frame's parameters, not with those at opening, so each change
    // triggers one rebuild.
    const bool changed = params.sample_fmt != frame->format || params.channels != dec->ch_layout.nb_channels ||
                         av_channel_layout_compare(&params.ch_layout.get(), &frame->ch_layout) != 0 ||
                         params.sample_rate != frame->sample_rate;
    if (changed) {
        if (!guess_channel_layout(ist)) {
            av_log(nullptr, AV_LOG_FATAL, "Unable to find default channel layout for Input Stream #%d.%d\n",
                   ist.file_index, ist.st->index);
            av_frame_unref(frame);
            return -1;
        }
        // Gives the frame the decoder's layout, so that the layout remembered below is the one the
        // frame carries into the graph.
        av_channel_layout_copy(&frame->ch_layout, &dec->ch_layout);
        const std::string old_layout = layout_text(params.ch_layout.get());
        const std::string new_layout = layout_text(frame->ch_layout);
        const char* old_fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(params.sample_fmt));
        const char* new_fmt = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
        av_log(nullptr, AV_LOG_INFO,
               "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d chl:%s to rate:%d fmt:%s ch:%d chl:%s\n",
               ist.file_index, ist.st->index, params.sample_rate, old_fmt ? old_fmt : "none", params.channels,
               old_layout.c_str(), frame->sample_rate, new_fmt ? new_fmt : "none", frame->ch_layout.nb_channels,
               new_layout.c_str());
        // Must be stored before the rebuild, because the graph sources are built from these
        // values.
        params.sample_fmt = frame->format;
        params.channels = dec->ch_layout.nb_channels;
        params.ch_layout.assign(frame->ch_layout);
        params.sample_rate = frame->sample_rate;
        if (rebuild_fed_graphs(ist) < 0) {
            av_frame_unref(frame);
            return -1;
        }
    }

    AVRational frame_tb;
    // The time comes from the frame, else from the packet, else from the running clock; frame_tb
    // records which unit goes with it.
    if (frame->pts != AV_NOPTS_VALUE) {
        frame_tb = ist.st->time_base;
        ist.decode_time = ist.predicted_decode_time = ist.present_time = ist.predicted_present_time =
            av_rescale_q(frame->pts, frame_tb, kMicroseconds);
    } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
        frame->pts = pkt->pts;
        frame_tb = ist.st->time_base;
    } else {
        // The caller has set decode_time to the predicted time before this call, so a frame
        // without a timestamp follows on from the previous one.
        frame->pts = ist.decode_time;
        frame_tb = kMicroseconds;
    }
    // A second frame from the same packet must not get the same time again.
    if (pkt)
        pkt->pts = AV_NOPTS_VALUE;
    if (frame->pts != AV_NOPTS_VALUE) {
        const AVRational sample_tb{1, frame->sample_rate};
        // Carries the sample position from frame to frame so that coarse timestamps leave no gaps.
        // With a 1/1000 time base and 1024-sample frames at 48000 Hz, times 0, 21, 43 become 0,
        // 1024, 2048, where plain conversion would give 0, 1008, 2064.
        frame->pts = av_rescale_delta(frame_tb, frame->pts, sample_tb, frame->nb_samples, &ist.rescale_residue, sample_tb);
    }
    return push_to_graph_inputs(ist, frame, false);
}

// Decodes at most one picture, sets its time and aspect ratio, rebuilds the graphs if size or
// pixel format changed, and pushes it. A failure in the graphs is logged here and returned as -1.
int decode_video_packet(InputStreamState& ist, AVPacket* pkt, bool& send_pending, int* got_output, bool* decode_failed)
{
    AVCodecContext* dec = ist.dec_ctx.get();
    *decode_failed = false;
    AVFrame* frame = allocated_frame(ist.decoded_frame);
    if (!frame)
        return AVERROR(ENOMEM);

    // The decoder is given the engine's clock as dts. The value that was read is put back by
    // handle_input_packet before any stream copy.
    if (pkt && send_pending)
        pkt->dts = rescale_ts_or_unset(ist.decode_time, kMicroseconds, ist.st->time_base);

    benchmark_mark(nullptr);
    int ret = send_and_receive(dec, pkt, send_pending, frame, got_output);
    benchmark_mark("decode_video %d.%d", ist.file_index, ist.st->index);

    // For H.264 the stream's recorded delay is raised to the decoder's; for other codecs the
    // warning repeats on each call while the difference lasts.
    if (dec->has_b_frames > ist.st->codecpar->video_delay) {
        if (dec->codec_id == AV_CODEC_ID_H264)
            ist.st->codecpar->video_delay = dec->has_b_frames;
        else
            av_log(dec, AV_LOG_WARNING, "has_b_frames is larger in decoder than demuxer %d > %d \n", dec->has_b_frames,
                   ist.st->codecpar->video_delay);
    }

    if (*got_output || ret < 0)
        count_decode(ret < 0);
    if (ret < 0) {
        *decode_failed = true;
        *got_output = 0;
        av_frame_unref(frame);
        return ret;
    }
    if (frame->width != dec->width || frame->height != dec->height || frame->format != dec->pix_fmt)
        if (*got_output)
            av_log(nullptr, AV_LOG_DEBUG, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d\n", frame->width,
                   frame->height, frame->format, dec->width, dec->height, dec->pix_fmt);
    if (!*got_output)
        return 0;

    // A negative setting leaves the frame's own field order; 0 forces bottom field first and 1 top
    // field first.
    if (ist.top_field_first >= 0)
        frame->top_field_first = ist.top_field_first;
    ++ist.frames_decoded;

    const std::int64_t best_effort = frame->best_effort_timestamp;
    if (best_effort != AV_NOPTS_VALUE) {
        // The library's best estimate also covers pictures whose own pts is missing; without one,
        // present_time keeps the predicted value.
        frame->pts = best_effort;
        ist.present_time = ist.predicted_present_time = av_rescale_q(best_effort, ist.st->time_base, kMicroseconds);
    }
    // The stream's aspect ratio, when known, overrides the one the decoder found.
    if (ist.st->sample_aspect_ratio.num)
        frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;

    FrameParams& params = ist.current_frame_params;
    if (params.width != frame->width || params.height != frame->height || params.pix_fmt != frame->format) {
        const char* old_fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(params.pix_fmt));
        const char* new_fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
        av_log(nullptr, AV_LOG_INFO, "Input stream #%d:%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s\n",
               ist.file_index, ist.st->index, params.width, params.height, old_fmt ? old_fmt : "none", frame->width,
               frame->height, new_fmt ? new_fmt : "none");
        params.width = frame->width;
        params.height = frame->height;
        params.pix_fmt = frame->format;
        // With reinit_filters at 0 the existing graphs stay, but the new parameters are remembered
        // all the same, so the change is logged once and not for each picture.
        if (ist.reinit_filters != 0 && rebuild_fed_graphs(ist) < 0) {
            av_frame_unref(frame);
            return -1;
        }
    }

    ret = push_to_graph_inputs(ist, frame, true);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Failed to inject frame into filter network: %s\n", library_error_text(ret).c_str());
        return -1;
    }
    return 0;
}

// Decodes one subtitle packet, optionally holds the result back to correct its duration, then
// draws it on the canvas and hands it to the subtitle encoders. The library call takes a packet
// whole, so there is no pending send here.
int decode_subtitle_packet(InputStreamState& ist, AVPacket* pkt, int* got_output, bool* decode_failed)
{
    EngineState& state = engine_state();
    *decode_failed = false;
    *got_output = 0;

    // The end of input is an empty packet for the subtitle call.
    static PacketPtr empty_packet;
    AVPacket* input = pkt;
    if (!input) {
        if (!empty_packet)
            empty_packet.reset(av_packet_alloc());
        if (!empty_packet)
            return AVERROR(ENOMEM);
        input = empty_packet.get();
    }

    AVSubtitle subtitle{};
    int ret = avcodec_decode_subtitle2(ist.dec_ctx.get(), &subtitle, got_output, input);
    if (*got_output || ret < 0)
        count_decode(ret < 0);
    if (ret < 0) {
        *decode_failed = true;
        *got_output = 0;
        // Otherwise the block below returns the same error, after it has had the chance to clear
        // the canvas at the end of input.
        if (engine_settings().xerror)
            return ret;
    }
    if (ret < 0 || !*got_output) {
        // At the end, a last picture with a finite display time is followed by an empty one. An
        // end of INT64_MAX means the canvas is already blank.
        if (!pkt && !*got_output && ist.canvas_frame && ist.canvas_end_pts < INT64_MAX)
            render_canvas(ist, nullptr);
        return ret < 0 ? ret : 0;
    }

    if (ist.fix_sub_duration) {
        int end = 1;
        if (ist.prev_sub.got_output) {
            // Milliseconds between the starts of the held subtitle and the new one. Held at
            // 1000000 µs with an end of 5000 and followed by one at 3000000 µs, it gets an end of
            // 2000.
            end = static_cast<int>(av_rescale(subtitle.pts - ist.prev_sub.subtitle.pts, 1, 1000));
            if (end < static_cast<int>(ist.prev_sub.subtitle.end_display_time)) {
                av_log(ist.dec_ctx.get(), AV_LOG_DEBUG, "Subtitle duration reduced from %d to %d%s\n",
                       static_cast<int>(ist.prev_sub.subtitle.end_display_time), end, end <= 0 ? ", dropping it" : "");
                ist.prev_sub.subtitle.end_display_time = static_cast<std::uint32_t>(end);
            }
        }
        // The swaps put the new subtitle on hold and bring out the previous one, moving ownership
        // along with the data. For the first subtitle nothing comes out, and the check further
        // down returns.
        std::swap(*got_output, ist.prev_sub.got_output);
        std::swap(ret, ist.prev_sub.ret);
        std::swap(subtitle, ist.prev_sub.subtitle);
        // The held subtitle would last no time at all because the new one starts at or before it,
        // so it is freed instead of shown.
        if (end <= 0) {
            if (*got_output)
                avsubtitle_free(&subtitle);
            return ret;
        }
    }
    if (!*got_output)
        return ret;

    render_canvas(ist, &subtitle);
    // A subtitle without rectangles has already cleared the canvas above, but is neither counted
    // nor encoded.
    if (subtitle.num_rects) {
        ++ist.frames_decoded;
        for (auto& ost : state.output_streams) {
            if (!passes_copy_test(ist, *ost) || !ost->encoding_needed || !ost->enc ||
                ost->enc->type != AVMEDIA_TYPE_SUBTITLE)
                continue;
            encode_subtitle(*state.output_files[ost->file_index], *ost, ist, &subtitle);
        }
    }
    avsubtitle_free(&subtitle);
    return ret;
}

// Processes one packet of a stream, or null at the end of input, and returns 1 if the last
// decoding pass gave output, 0 if not, or a negative value on a fatal failure. At the end it must
// be called until it stops returning 1, so that the decoder is emptied and the graph inputs are
// closed.
int handle_input_packet(InputStreamState& ist, AVPacket* pkt)
{
    EngineState& state = engine_state();
    AVStream* st = ist.st;
    AVCodecContext* dec = ist.dec_ctx.get();
    const AVMediaType type = st->codecpar->codec_type;

    if (!ist.first_seen) {
        // Starts the decode clock early by the reorder delay: 2 reordered frames at 25 fps give
        // -80000 µs. For a stream that is not decoded, the first packet's pts is then added.
        ist.decode_time = st->avg_frame_rate.num
                              ? static_cast<std::int64_t>(-dec->has_b_frames * AV_TIME_BASE / av_q2d(st->avg_frame_rate))
                              : 0;
        ist.present_time = 0;
        if (pkt && pkt->pts != AV_NOPTS_VALUE && !ist.decoding_needed) {
            ist.decode_time += av_rescale_q(pkt->pts, st->time_base, kMicroseconds);
            ist.present_time = ist.decode_time;
        }
        ist.first_seen = 1;
    }
    // The predictions can be unset by a picture of unknown duration; they restart from the current
    // clocks.
    if (ist.predicted_decode_time == AV_NOPTS_VALUE)
        ist.predicted_decode_time = ist.decode_time;
    if (ist.predicted_present_time == AV_NOPTS_VALUE)
        ist.predicted_present_time = ist.present_time;

    if (pkt && pkt->dts != AV_NOPTS_VALUE) {
        ist.decode_time = ist.predicted_decode_time = av_rescale_q(pkt->dts, st->time_base, kMicroseconds);
        // Decoded video is left out because its pictures come out in another order than their
        // packets; its present_time is taken from the decoded frames.
        if (type != AVMEDIA_TYPE_VIDEO || !ist.decoding_needed)
            ist.present_time = ist.predicted_present_time = ist.decode_time;
    }

    // Decoding works on the packet's times; the stream copies below see the
    // packet as it was read.
    const std::int64_t read_pts = pkt ? pkt->pts : AV_NOPTS_VALUE;
    const std::int64_t read_dts = pkt ? pkt->dts : AV_NOPTS_VALUE;

    int got_output = 0;
    // A non-null packet of size 0 is not sent, because send_and_receive would turn it into the
    // end-of-stream signal.
    bool send_pending = !pkt || pkt->size > 0;
    for (bool first = true; ist.decoding_needed; first = false) {
        // Goes on while the packet is still unsent or the last pass gave a frame. For a packet
        // with one frame, pass 1 sends and receives it, pass 2 finds nothing, and the loop ends
        // before pass 3. Subtitles and the end of input get a single pass.
        if (!first && (!pkt || (!send_pending && !got_output) || type == AVMEDIA_TYPE_SUBTITLE))
            break;
        // Each pass starts from the predicted times, so a further frame of the same packet gets a
        // later time than the one before.
        ist.present_time = ist.predicted_present_time;
        ist.decode_time = ist.predicted_decode_time;

        // Remembered because the decode call clears send_pending once the packet is taken.
        const bool sending = send_pending;
        bool failed = false;  // a decoder error, as opposed to a failure after decoding
        int ret;
        switch (type) {
        case AVMEDIA_TYPE_AUDIO:
            ret = decode_audio_packet(ist, pkt, send_pending, &got_output, &failed);
            break;
        case AVMEDIA_TYPE_VIDEO:
            ret = decode_video_packet(ist, pkt, send_pending, &got_output, &failed);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ret = decode_subtitle_packet(ist, pkt, &got_output, &failed);
            send_pending = false;
            break;
        default:
            return -1;
        }
        // Codecs that declare several frames per packet as normal are exempt. After the first
        // warning the message drops to verbose level.
        if (!first && pkt && got_output && !sending && !(dec->codec->capabilities & AV_CODEC_CAP_SUBFRAMES)) {
            av_log(nullptr, ist.multi_frame_warned ? AV_LOG_VERBOSE : AV_LOG_WARNING,
                   "Multiple frames in a packet from stream %d\n", pkt->stream_index);
            ist.multi_frame_warned = 1;
        }

        // Passes that only fetch more pictures from a packet already taken leave the predicted
        // clocks alone.
        if (type == AVMEDIA_TYPE_VIDEO && (sending || !pkt)) {
            const std::int64_t duration = picture_duration(st, dec, pkt);
            if (ist.decode_time != AV_NOPTS_VALUE && duration)
                ist.predicted_decode_time += duration;
            else
                ist.predicted_decode_time = AV_NOPTS_VALUE;
            if (got_output && ist.predicted_present_time != AV_NOPTS_VALUE)
                ist.predicted_present_time += duration;
        }

        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #%d:%d: %s\n", ist.file_index, st->index,
                   library_error_text(ret).c_str());
            // Without xerror the rest of this packet's decoding is given up, but the packet still
            // reaches the stream copies.
            if (engine_settings().xerror)
                return -1;
            break;
        }
        // The times belong to the first pass only; later frames rely on their own timestamps or on
        // the predicted clocks.
        if (pkt) {
            pkt->pts = AV_NOPTS_VALUE;
            pkt->dts = AV_NOPTS_VALUE;
        }
        if (!pkt && got_output)
            break;  // at the end one frame per call: the caller calls again
        if (sending && send_pending && !got_output)
            break;  // the decoder neither took the packet nor gave a frame
    }
    if (pkt) {
        pkt->pts = read_pts;
        pkt->dts = read_dts;
    }

    // The decoder is empty, so a null frame tells each live graph source that no more input will
    // come.
    if (!pkt && ist.decoding_needed && !got_output) {
        for (InputFilterPad* pad : ist.filter_pads) {
            if (!pad->source)
                continue;
            const int ret = av_buffersrc_add_frame_flags(pad->source, nullptr, AV_BUFFERSRC_FLAG_PUSH);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Error marking filters as finished\n");
                return ret;
            }
        }
    }

    if (!ist.decoding_needed) {
        ist.decode_time = ist.predicted_decode_time;
        switch (type) {
        case AVMEDIA_TYPE_AUDIO:
            // Moves on by one coded frame: 1024 samples at 44100 Hz are 23219 µs. Without a known
            // sample rate the prediction stays put.
            if (dec->sample_rate > 0 && ist.predicted_decode_time != AV_NOPTS_VALUE)
                ist.predicted_decode_time += static_cast<std::int64_t>(AV_TIME_BASE) * dec->frame_size / dec->sample_rate;
            break;
        case AVMEDIA_TYPE_VIDEO:
            if (ist.predicted_decode_time == AV_NOPTS_VALUE)
                break;
            if (ist.forced_frame_rate.num && ist.forced_frame_rate.den) {
                const AVRational frame_tb = av_inv_q(ist.forced_frame_rate);
                // Snapping to whole frame numbers keeps rounding errors from adding up. At 25 fps,
                // 81000 µs is frame 2, so the next time is that of frame 3, 120000 µs.
                const std::int64_t frames = av_rescale_q(ist.predicted_decode_time, kMicroseconds, frame_tb);
                ist.predicted_decode_time = av_rescale_q(frames + 1, frame_tb, kMicroseconds);
            } else {
                ist.predicted_decode_time += picture_duration(st, dec, pkt);
            }
            break;
        default:
            break;
        }
        // Set before the copies below, whose start-time test reads present_time.
        ist.present_time = ist.decode_time;
        ist.predicted_present_time = ist.predicted_decode_time;
    }

    if (pkt) {
        for (auto& ost : state.output_streams) {
            if (ost->encoding_needed || !passes_copy_test(ist, *ost))
                continue;
            copy_packet(ist, *ost, pkt);
        }
    }
    return got_output;
}

}  // namespace cantora::engine
