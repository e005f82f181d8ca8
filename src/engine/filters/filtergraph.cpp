/*
 * Turns filter descriptions and per-stream settings into configured libavfilter graphs. Complex
 * graphs are recorded first; prepare_complex_graphs then parses them in a throwaway graph to bind
 * inputs and list outputs, while make_simple_graph ties one input stream to one output stream.
 * Both kinds meet in build_graph, which parses the text and grows a chain of helper filters
 * between each loose end and its source or sink. Loose ends are paired with the recorded pads by
 * position, so the pads must be recorded in parse order. Streams, files and options come from the
 * shared engine state and settings.
 */
#include "engine/filters/filtergraph.h"

#include "engine/options/option_framework.h"
#include "engine/options/stream_file_utils.h"
#include "engine/state/engine_state.h"
#include "engine/state/input_state.h"
#include "engine/state/output_state.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace cantora::engine {

namespace {

// Frees a whole list of loose ends, since avfilter_inout_free follows the next pointers. Own such
// a list through its head; a later node must not get an owner of its own.
struct InOutDeleter {
    void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

// The open end of a chain under construction: the next filter links here.
struct ChainEnd {
    // Borrowed: the library graph owns the context, so a ChainEnd must not outlive that graph.
    AVFilterContext* filter;
    // Output pad to link from: 0 behind a source or an appended filter, the parsed pad index at
    // the start of an output chain.
    unsigned pad;
};

// The attribute makes the compiler check the arguments against the format; 1 and 2 are the
// positions of fmt and of the first variadic argument.
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first gets no buffer and returns the length, the second writes into a
// string of that size. For "%d" with 48000 the first returns 5, so the string has 5 characters and
// the second call is offered 6 bytes. An encoding error (negative size) gives an empty string, as
// an empty result does.
std::string format_text(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy, taken before that
    // call.
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// A channel layout as the filters read it: the mask for native-order
// layouts, else the library's own description.
std::string layout_text(const AVChannelLayout& layout)
{
    // Stereo in native order becomes 0x3. Other orders have no mask that fully describes them,
    // hence the textual form.
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
        return format_text("0x%llx", static_cast<unsigned long long>(layout.u.mask));
    char text[256];
    if (av_channel_layout_describe(&layout, text, sizeof(text)) < 0)
        return {};
    return text;
}

// Looks the filter up by name, then allocates and initialises it inside the graph, which owns the
// result. A missing filter gets its own message because a build of the libraries may leave filters
// out. The new context is not linked yet; that is up to the caller.
int create_filter(AVFilterGraph* graph, const char* filter_name, const std::string& instance_name,
                  const char* args, AVFilterContext** out)
{
    const AVFilter* filter = avfilter_get_by_name(filter_name);
    if (!filter) {
        av_log(nullptr, AV_LOG_ERROR, "Filter %s is not available.\n", filter_name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    return avfilter_graph_create_filter(out, filter, instance_name.c_str(), args, nullptr, graph);
}

// Adds one filter behind the open end and moves the end to its output 0. The end moves after a
// successful link, so on failure it still names the previous filter, while the unlinked context
// stays in the graph until the graph is freed. It suits filters with one input and one output.
int append_filter(AVFilterGraph* graph, ChainEnd& end, const char* filter_name, const std::string& args,
                  const std::string& instance_name)
{
    AVFilterContext* ctx = nullptr;
    int ret = create_filter(graph, filter_name, instance_name, args.c_str(), &ctx);
    if (ret < 0)
        return ret;
    if ((ret = avfilter_link(end.filter, end.pad, ctx, 0)) < 0)
        return ret;
    end = {ctx, 0};
    return 0;
}

// Adds trim or atrim, chosen by the media type of the open end; with neither start nor duration
// the chain stays as it is. The filter is allocated, given its options and then initialised, in
// that order, because initialisation is where it reads them. The library takes both values in
// microseconds, so a duration of 5000000 lets five seconds through.
int append_trim(AVFilterGraph* graph, ChainEnd& end, std::int64_t start, std::int64_t duration,
                const std::string& instance_name)
{
    if (duration == kNoLimit && start == AV_NOPTS_VALUE)
        return 0;
    const AVMediaType type = avfilter_pad_get_type(end.filter->output_pads, static_cast<int>(end.pad));
    const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter* trim = avfilter_get_by_name(name);
    if (!trim) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(graph, trim, instance_name.c_str());
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
    // The option belongs to the filter's private context, not to the generic one, so the search
    // has to include children.
    if (duration != kNoLimit)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    // Testing ret first keeps a failed duration from being masked by a start that succeeds.
    if (ret >= 0 && start != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", name);
        return ret;
    }
    if ((ret = avfilter_init_str(ctx, nullptr)) < 0)
        return ret;
    if ((ret = avfilter_link(end.filter, end.pad, ctx, 0)) < 0)
        return ret;
    end = {ctx, 0};
    return 0;
}

// ---- constraint texts --------------------------------------------------

// The items of a library list up to its terminator, '|'-separated; absent
// when the list is null or empty.
template <typename T, typename AtEnd, typename Format>
std::optional<std::string> join_until(const T* list, AtEnd at_end, Format format)
{
    if (!list)
        return std::nullopt;
    std::string text;
    for (const T* p = list; !at_end(*p); p++) {
        if (!text.empty())
            text += '|';
        text += format(*p);
    }
    // An empty text would make the callers add a filter or option without a value; absent tells
    // them to leave it out.
    if (text.empty())
        return std::nullopt;
    return text;
}

// For lists that end in one comparable value, such as AV_PIX_FMT_NONE or a rate of 0: {44100,
// 48000, 0} becomes "44100|48000". Channel layouts are structs and go to join_until with a test of
// their own.
template <typename T, typename Format>
std::optional<std::string> join_list(const T* list, T end, Format format)
{
    return join_until(list, [end](T item) { return item == end; }, format);
}

// Below the official compliance level, (lossless) JPEG takes the full-range
// formats as well.
const AVPixelFormat* compliance_unofficial_formats(AVCodecID codec_id, const AVPixelFormat* formats)
{
    // Both tables are static because a pointer to them is returned, and both end in
    // AV_PIX_FMT_NONE, where the loops over the result stop.
    static const AVPixelFormat mjpeg_formats[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P,
                                                  AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE};
    static const AVPixelFormat ljpeg_formats[] = {AV_PIX_FMT_BGR0,     AV_PIX_FMT_BGRA,     AV_PIX_FMT_YUVJ420P,
                                                  AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
                                                  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_BGR24,
                                                  AV_PIX_FMT_NONE};
    if (codec_id == AV_CODEC_ID_MJPEG)
        return mjpeg_formats;
    if (codec_id == AV_CODEC_ID_LJPEG)
        return ljpeg_formats;
    return formats;
}

// The format list to choose from in place of codec->pix_fmts. Unofficial compliance is -1 and
// experimental -2, so a level of -1 or below can swap the list, while the default 0 keeps the
// codec's own.
const AVPixelFormat* encoder_formats(const AVCodecContext* enc_ctx, const AVCodec* codec)
{
    const AVPixelFormat* formats = codec->pix_fmts;
    if (enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL)
        formats = compliance_unofficial_formats(enc_ctx->codec_id, formats);
    return formats;
}

// Decides the argument of the format filter in front of a video sink. A kept format is passed on
// by name, a requested one goes through pick_pixel_format, and otherwise the encoder's whole list
// is offered for the library to choose from. Absent means that no format filter is added.
std::optional<std::string> pixel_format_constraint(FilterGraphState& graph, OutputStreamState& ost)
{
    AVCodecContext* enc_ctx = ost.enc_ctx.get();
    // The compliance level decides which list encoder_formats returns, so the option must reach
    // the context before the choice below.
    if (const char* strict = ost.encoder_opts.value("strict"))
        av_opt_set(enc_ctx, "strict", strict, 0);

    // Auto-conversion goes off for the whole library graph, so a format mismatch fails the
    // configuration instead of getting a scaler inserted. The format is not checked against the
    // encoder's list here.
    if (ost.keep_pix_fmt) {
        avfilter_graph_set_auto_convert(graph.lib_graph.get(), AVFILTER_AUTO_CONVERT_NONE);
        if (enc_ctx->pix_fmt == AV_PIX_FMT_NONE)
            return std::nullopt;
        return std::string(av_get_pix_fmt_name(enc_ctx->pix_fmt));
    }
    if (enc_ctx->pix_fmt != AV_PIX_FMT_NONE) {
        const char* name = av_get_pix_fmt_name(pick_pixel_format(enc_ctx, ost.enc, enc_ctx->pix_fmt));
        if (!name)
            return std::nullopt;
        return std::string(name);
    }
    if (ost.enc && ost.enc->pix_fmts)
        return join_list(encoder_formats(enc_ctx, ost.enc), AV_PIX_FMT_NONE,
                         [](AVPixelFormat f) { return std::string(av_get_pix_fmt_name(f)); });
    return std::nullopt;
}

// A format set on the encoder context is the sole choice; otherwise the encoder's list is offered,
// and without an encoder or a list there is no constraint. The rate and layout functions below go
// through the same steps.
std::optional<std::string> sample_format_constraint(const OutputStreamState& ost)
{
    const AVCodecContext* enc_ctx = ost.enc_ctx.get();
    if (enc_ctx->sample_fmt != AV_SAMPLE_FMT_NONE) {
        if (const char* name = av_get_sample_fmt_name(enc_ctx->sample_fmt))
            return std::string(name);
        return std::nullopt;
    }
    if (!ost.enc)
        return std::nullopt;
    return join_list(ost.enc->sample_fmts, AV_SAMPLE_FMT_NONE,
                     [](AVSampleFormat f) { return std::string(av_get_sample_fmt_name(f)); });
}

// Zero has two roles here: unset in the encoder context, and the end marker of the encoder's list.
std::optional<std::string> sample_rate_constraint(const OutputStreamState& ost)
{
    if (ost.enc_ctx->sample_rate)
        return format_text("%d", ost.enc_ctx->sample_rate);
    if (!ost.enc)
        return std::nullopt;
    return join_list(ost.enc->supported_samplerates, 0, [](int rate) { return format_text("%d", rate); });
}

// A layout of unspecified order has a channel count but no speaker positions, so it falls through
// to the encoder's list. build_audio_sink replaces such a layout before it calls this. The list
// ends at a layout with zero channels.
std::optional<std::string> channel_layout_constraint(const OutputStreamState& ost)
{
    const AVChannelLayout& layout = ost.enc_ctx->ch_layout;
    if (layout.order != AV_CHANNEL_ORDER_UNSPEC && layout.nb_channels > 0)
        return layout_text(layout);
    if (!ost.enc)
        return std::nullopt;
    return join_until(ost.enc->ch_layouts, [](const AVChannelLayout& l) { return l.nb_channels == 0; }, layout_text);
}

// ---- source chains -----------------------------------------------------

int prepare_subtitle_canvas(InputStreamState& ist)
{
    AVFormatContext* avf = engine_state().input_files[ist.file_index]->ctx.get();
    AVCodecContext* dec = ist.dec_ctx.get();
    int w = dec->width;
    int h = dec->height;
    // Width and height are maximised separately: video streams of 1280x720 and 640x960 give a
    // 1280x960 canvas. If a side is still zero, the fallback applies per side, so 1920x0 becomes
    // 1920x576 and 0x0 becomes 720x576.
    if (!(w && h)) {
        for (unsigned i = 0; i < avf->nb_streams; i++) {
            const AVCodecParameters* par = avf->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                w = std::max(w, par->width);
                h = std::max(h, par->height);
            }
        }
        if (!(w && h)) {
            w = std::max(w, 720);
            h = std::max(h, 576);
        }
    }
    av_log(avf, AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
    // Because the size is written back to the decoder, a later call finds it there and skips the
    // search.
    ist.canvas_width = ist.current_frame_params.width = dec->width = w;
    ist.canvas_height = ist.current_frame_params.height = dec->height = h;
    ist.current_frame_params.pix_fmt = dec->pix_fmt = AV_PIX_FMT_RGB32;
    ist.canvas_frame.reset(av_frame_alloc());
    if (!ist.canvas_frame)
        return AVERROR(ENOMEM);
    ist.canvas_last_pts = INT64_MIN;
    return 0;
}

// Ends an input chain: the trim of the input's start and length, then the
// link into the graph.
int finish_source_chain(AVFilterGraph* lib, ChainEnd& end, const InputFileState& f, int file_index, int stream_index,
                        const AVFilterInOut& in)
{
    const EngineSettings& settings = engine_settings();
    std::int64_t offset = 0;
    // With copyts the trim start has to include the file's own start time: a requested start of
    // 10000000 in a file that begins at 2000000 gives 12000000, or 10000000 with start_at_zero.
    // Without copyts the offset stays 0.
    if (settings.copyts) {
        offset = f.start_time == AV_NOPTS_VALUE ? 0 : f.start_time;
        if (!settings.start_at_zero && f.ctx->start_time != AV_NOPTS_VALUE)
            offset += f.ctx->start_time;
    }
    // Without a requested start, or with accurate seeking off, nothing is cut at the front, so
    // frames between the seek point and the requested start pass through. The length limit applies
    // either way.
    const std::int64_t start = f.start_time == AV_NOPTS_VALUE || !f.accurate_seek ? AV_NOPTS_VALUE : offset;
    const int ret = append_trim(lib, end, start, f.recording_time,
                                format_text("trim for input stream %d:%d", file_index, stream_index));
    if (ret < 0)
        return ret;
    return avfilter_link(end.filter, end.pad, in.filter_ctx, static_cast<unsigned>(in.pad_idx));
}

// Grows the chain from a buffer source through rotation, forced timestamps and deinterlacing to
// the trim and the parsed input. The trim comes last, so it compares timestamps that a forced
// frame rate has already rewritten.
int build_video_source(FilterGraphState& graph, InputFilterPad& pad, const AVFilterInOut& in)
{
    AVFilterGraph* lib = graph.lib_graph.get();
    InputStreamState& ist = *pad.stream;
    const InputFileState& f = *engine_state().input_files[ist.file_index];
    const int file_index = ist.file_index;
    const int stream_index = ist.st->index;

    if (ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect video filter to audio input\n");
        return AVERROR(EINVAL);
    }

    // A forced rate also sets the time base: 25/1 gives 1/25, so that a timestamp is simply a
    // frame number. Otherwise the stream's time base stays, and the rate is the library's guess.
    AVRational fr = ist.forced_frame_rate;
    const AVRational tb = fr.num ? av_inv_q(fr) : ist.st->time_base;
    if (!fr.num)
        fr = av_guess_frame_rate(f.ctx.get(), ist.st, nullptr);

    int ret = 0;
    // Fills in the size and pixel format of current_frame_params, so it must run before the source
    // arguments are formatted.
    if (ist.dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE && (ret = prepare_subtitle_canvas(ist)) < 0)
        return ret;

    // The stream's aspect ratio goes before the decoder's. A zero denominator is replaced to give
    // 0/1, which the library reads as unknown.
    AVRational sar = ist.st->sample_aspect_ratio.num ? ist.st->sample_aspect_ratio : ist.dec_ctx->sample_aspect_ratio;
    if (!sar.den)
        sar = AVRational{0, 1};

    // The scaler flags of the old "sws_param" argument are left out: this
    // library ignores that argument and warns about it at every build.
    std::string args =
        format_text("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", ist.current_frame_params.width,
                    ist.current_frame_params.height, ist.current_frame_params.pix_fmt, tb.num, tb.den, sar.num, sar.den);
    // An unknown rate is left out, since a zero on either side is no usable frame rate.
    if (fr.num && fr.den)
        args += format_text(":frame_rate=%d/%d", fr.num, fr.den);

    const std::string name =
        format_text("graph %d input from stream %d:%d", graph.position, file_index, stream_index);
    if ((ret = create_filter(lib, "buffer", name, args.c_str(), &pad.source)) < 0)
        return ret;
    ChainEnd end{pad.source, 0};

    // Angles within one degree of a right angle are done by moving pixels: 90.4 takes transpose,
    // 180 takes hflip and vflip. Other angles above one degree, such as 45, are resampled by
    // rotate, and 0.5 is left alone.
    if (ist.autorotate) {
        const double theta = stream_rotation_degrees(ist.st);
        if (std::fabs(theta - 90) < 1.0) {
            ret = append_filter(lib, end, "transpose", "clock", "transpose");
        } else if (std::fabs(theta - 180) < 1.0) {
            ret = append_filter(lib, end, "hflip", "", "hflip");
            if (ret >= 0)
                ret = append_filter(lib, end, "vflip", "", "vflip");
        } else if (std::fabs(theta - 270) < 1.0) {
            ret = append_filter(lib, end, "transpose", "cclock", "transpose");
        } else if (std::fabs(theta) > 1.0) {
            char rotate[64];
            // The rotate filter expects radians and evaluates the expression itself: 45 degrees is
            // passed as "45.000000*PI/180".
            std::snprintf(rotate, sizeof(rotate), "%f*PI/180", theta);
            ret = append_filter(lib, end, "rotate", rotate, "rotate");
        }
        if (ret < 0)
            return ret;
    }

    // Numbers the frames 0, 1, 2 and so on, whatever timestamps they came with. With the time base
    // of 1/25 from above, frame 50 lands at two seconds.
    if (ist.forced_frame_rate.num) {
        ret = append_filter(lib, end, "setpts", "N",
                            format_text("force CFR for input from stream %d:%d", file_index, stream_index));
        if (ret < 0)
            return ret;
    }

    if (engine_settings().deinterlace) {
        ret = append_filter(lib, end, "yadif", "",
                            format_text("deinterlace input from stream %d:%d", file_index, stream_index));
        if (ret < 0)
            return ret;
    }

    return finish_source_chain(lib, end, f, file_index, stream_index, in);
}

// Grows the chain from an abuffer source through resampling and volume to the trim and the parsed
// input. Unlike video inputs, which also take subtitles, an audio input accepts audio decoders
// alone.
int build_audio_source(FilterGraphState& graph, InputFilterPad& pad, const AVFilterInOut& in)
{
    AVFilterGraph* lib = graph.lib_graph.get();
    InputStreamState& ist = *pad.stream;
    const InputFileState& f = *engine_state().input_files[ist.file_index];
    const EngineSettings& settings = engine_settings();
    const AVCodecContext* dec = ist.dec_ctx.get();
    const int file_index = ist.file_index;
    const int stream_index = ist.st->index;

    if (dec->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect audio filter to non audio input\n");
        return AVERROR(EINVAL);
    }

    const char* sample_fmt = av_get_sample_fmt_name(dec->sample_fmt);
    // The time base is one sample: at 48000 Hz a timestamp of 96000 means two seconds.
    std::string args = format_text("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, dec->sample_rate,
                                   dec->sample_rate, sample_fmt ? sample_fmt : "none");
    // Without speaker positions there is no layout to name, so the source is told the channel
    // count alone.
    if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && dec->ch_layout.nb_channels > 0)
        args += ":channel_layout=" + layout_text(dec->ch_layout);
    else
        args += format_text(":channels=%d", dec->ch_layout.nb_channels);

    const std::string name =
        format_text("graph %d input from stream %d:%d", graph.position, file_index, stream_index);
    int ret = create_filter(lib, "abuffer", name, args.c_str(), &pad.source);
    if (ret < 0)
        return ret;
    ChainEnd end{pad.source, 0};

    if (settings.async > 0) {
        std::string resample = format_text("async=%d", settings.async);
        // The library's own default for min_hard_comp is 0.1, so the option is spelled out just
        // for another value.
        if (settings.adrift_threshold != 0.1f)
            resample += format_text(":min_hard_comp=%f", settings.adrift_threshold);
        // Makes the resampler pad or cut the beginning so that the output starts at 0. On a
        // rebuild in mid-stream this would fill the time from 0 with silence again, so it is left
        // out once build_graph has succeeded.
        if (!graph.built_once)
            resample += ":first_pts=0";
        av_log(nullptr, AV_LOG_INFO, "-async is forwarded to lavfi similarly to -af aresample=%s.\n",
               resample.c_str());
        ret = append_filter(
            lib, end, "aresample", resample,
            format_text("graph %d %s for input stream %d:%d", graph.position, "aresample", file_index, stream_index));
        if (ret < 0)
            return ret;
    }

    // 256 means unchanged volume: 128 is passed on as 0.500000 and 512 as 2.000000.
    if (settings.vol != 256) {
        av_log(nullptr, AV_LOG_WARNING, "-vol has been deprecated. Use the volume audio filter instead.\n");
        const std::string volume = format_text("%f", settings.vol / 256.0);
        av_log(nullptr, AV_LOG_INFO, "-vol is forwarded to lavfi similarly to -af volume=%s.\n", volume.c_str());
        ret = append_filter(
            lib, end, "volume", volume,
            format_text("graph %d %s for input stream %d:%d", graph.position, "volume", file_index, stream_index));
        if (ret < 0)
            return ret;
    }

    return finish_source_chain(lib, end, f, file_index, stream_index, in);
}

// Chooses the chain by the type of the filter's input pad, not of the stream; the chosen function
// then checks that the stream fits. The display name is set before the checks, so it is there even
// when the build fails.
int build_input_chain(FilterGraphState& graph, InputFilterPad& pad, const AVFilterInOut& in)
{
    pad.display_name = describe_pad(in, true);
    InputStreamState& ist = *pad.stream;
    // Graph inputs take decoded frames, so a stream without a decoder cannot feed one.
    if (!ist.dec) {
        av_log(nullptr, AV_LOG_ERROR, "No decoder for stream #%d:%d, filtering impossible\n", ist.file_index,
               ist.st->index);
        return AVERROR_DECODER_NOT_FOUND;
    }
    switch (avfilter_pad_get_type(in.filter_ctx->input_pads, in.pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
        return build_video_source(graph, pad, in);
    case AVMEDIA_TYPE_AUDIO:
        return build_audio_source(graph, pad, in);
    default:
        av_log(nullptr, AV_LOG_ERROR, "Only video and audio filters supported currently.\n");
        return AVERROR(EINVAL);
    }
}

// ---- sink chains -------------------------------------------------------

// Ends an output chain: the trim of the output's start and length, then the
// sink.
int finish_sink_chain(AVFilterGraph* lib, ChainEnd& end, const OutputFileState& of, const OutputStreamState& ost,
                      AVFilterContext* sink)
{
    // The trim sits behind the graph's own filters and so measures their output: if they double
    // the speed, a ten-second limit still means ten seconds of result.
    const int ret = append_trim(lib, end, of.start_time, of.recording_time,
                                format_text("trim for output stream %d:%d", ost.file_index, ost.index));
    if (ret < 0)
        return ret;
    return avfilter_link(end.filter, end.pad, sink, 0);
}

// The sink is created first but linked last: the chain grows from the graph's loose output through
// scale, format and trim, and finish_sink_chain joins it to the sink.
int build_video_sink(FilterGraphState& graph, OutputFilterPad& pad, const AVFilterInOut& out)
{
    AVFilterGraph* lib = graph.lib_graph.get();
    OutputStreamState& ost = *pad.stream;
    const OutputFileState& of = *engine_state().output_files[ost.file_index];

    int ret = create_filter(lib, "buffersink", format_text("output stream %d:%d", ost.file_index, ost.index),
                            nullptr, &pad.sink);
    if (ret < 0)
        return ret;
    ChainEnd end{out.filter_ctx, static_cast<unsigned>(out.pad_idx)};

    // One non-zero side is enough, since the scale filter reads 0 as the input's own size: 1280x0
    // changes the width and keeps the height. The third argument carries the scaler flags.
    if (ost.enc_ctx->width || ost.enc_ctx->height) {
        const std::string args = format_text("%d:%d:0x%X", ost.enc_ctx->width, ost.enc_ctx->height,
                                             static_cast<unsigned>(ost.sws_flags));
        ret = append_filter(lib, end, "scale", args,
                            format_text("scaler for output stream %d:%d", ost.file_index, ost.index));
        if (ret < 0)
            return ret;
    }

    if (const std::optional<std::string> formats = pixel_format_constraint(graph, ost)) {
        if ((ret = append_filter(lib, end, "format", *formats, "format")) < 0)
            return ret;
    }

    return finish_sink_chain(lib, end, of, ost, pad.sink);
}

// The order of the helper filters matters: pan maps channels first, aformat then brings the result
// to what the encoder takes, apad adds silence, and the trim comes last so that an output duration
// limit also cuts the padding.
int build_audio_sink(FilterGraphState& graph, OutputFilterPad& pad, const AVFilterInOut& out)
{
    AVFilterGraph* lib = graph.lib_graph.get();
    OutputStreamState& ost = *pad.stream;
    const OutputFileState& of = *engine_state().output_files[ost.file_index];
    AVCodecContext* enc_ctx = ost.enc_ctx.get();

    const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
    if (!abuffersink) {
        av_log(nullptr, AV_LOG_ERROR, "Filter %s is not available.\n", "abuffersink");
        return AVERROR_FILTER_NOT_FOUND;
    }
    // Allocated and initialised in two steps, unlike the video sink, because all_channel_counts
    // must be set before initialisation. It lets the sink accept audio known by its channel count
    // alone.
    pad.sink = avfilter_graph_alloc_filter(lib, abuffersink,
                                           format_text("output stream %d:%d", ost.file_index, ost.index).c_str());
    if (!pad.sink)
        return AVERROR(ENOMEM);
    int ret = av_opt_set_int(pad.sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0 || (ret = avfilter_init_str(pad.sink, nullptr)) < 0)
        return ret;
    ChainEnd end{out.filter_ctx, static_cast<unsigned>(out.pad_idx)};

    if (!ost.audio_channels_map.empty()) {
        const int count = static_cast<int>(ost.audio_channels_map.size());
        AVChannelLayout layout{};
        av_channel_layout_default(&layout, count);
        // A pan argument begins with the output layout: the mask of the default layout, or a bare
        // count when that count has no native default. The map {1, 0} gives "0x3|c0=c1|c1=c0",
        // which swaps left and right.
        std::string pan = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout_text(layout) : format_text("%dc", count);
        // This library's pan separates its channel definitions with '|'.
        for (int i = 0; i < count; i++) {
            // An entry of -1 leaves the output channel undefined, which pan renders as silence:
            // {0, -1} gives "0x3|c0=c0".
            if (ost.audio_channels_map[i] != -1)
                pan += format_text("|c%d=c%d", i, ost.audio_channels_map[i]);
        }
        av_log(nullptr, AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=%s.\n", pan.c_str());
        if ((ret = append_filter(lib, end, "pan", pan, "pan")) < 0)
            return ret;
    }

    // Replaces a bare channel count by the default layout for it, 2 becoming stereo, so that
    // channel_layout_constraint below returns this layout and not the encoder's list. The count is
    // saved first because the uninit call clears it.
    if (enc_ctx->ch_layout.nb_channels > 0 && enc_ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = enc_ctx->ch_layout.nb_channels;
        av_channel_layout_uninit(&enc_ctx->ch_layout);
        av_channel_layout_default(&enc_ctx->ch_layout, channels);
    }

    const std::optional<std::string> sample_fmts = sample_format_constraint(ost);
    const std::optional<std::string> sample_rates = sample_rate_constraint(ost);
    const std::optional<std::string> channel_layouts = channel_layout_constraint(ost);
    if (sample_fmts || sample_rates || channel_layouts) {
        std::string args;
        if (sample_fmts)
            args += "sample_fmts=" + *sample_fmts + ":";
        if (sample_rates)
            args += "sample_rates=" + *sample_rates + ":";
        if (channel_layouts)
            args += "channel_layouts=" + *channel_layouts + ":";
        ret = append_filter(lib, end, "aformat", args,
                            format_text("audio format for output stream %d:%d", ost.file_index, ost.index));
        if (ret < 0)
            return ret;
    }

    // Padding with no limit of its own does not end by itself, so it is added just when the output
    // stops at its shortest stream and the file has a video stream.
    if (!ost.apad.empty() && of.shortest) {
        bool has_video = false;
        for (unsigned i = 0; i < of.ctx->nb_streams; i++)
            has_video = has_video || of.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        if (has_video) {
            av_log(nullptr, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n", ost.apad.c_str());
            if ((ret = append_filter(lib, end, "apad", ost.apad, "apad")) < 0)
                return ret;
        }
    }

    return finish_sink_chain(lib, end, of, ost, pad.sink);
}

// Counterpart of build_input_chain for a loose output. A pad that no stream has claimed gives -1,
// which build_graph passes over at this point; an error on a claimed pad ends the build at once.
int build_output_chain(FilterGraphState& graph, OutputFilterPad& pad, const AVFilterInOut& out)
{
    pad.display_name = describe_pad(out, false);
    if (!pad.stream) {
        av_log(nullptr, AV_LOG_FATAL, "Filter %s has a unconnected output\n", pad.display_name.c_str());
        return -1;
    }
    switch (avfilter_pad_get_type(out.filter_ctx->output_pads, out.pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
        return build_video_sink(graph, pad, out);
    case AVMEDIA_TYPE_AUDIO:
        return build_audio_sink(graph, pad, out);
    default:
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters are supported currently.\n");
        return AVERROR(EINVAL);
    }
}

// For the message in build_graph: it tells none, one and several apart without walking the list.
const char* count_text(const AVFilterInOut* list)
{
    if (!list)
        return "0";
    return list->next ? ">1" : "1";
}

// "k=v:k=v" from a dictionary, for the graph's automatic resampler.
std::string joined_options(const Dictionary& options)
{
    std::string text;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing back the previous
    // entry moves the search on to the next.
    while ((e = av_dict_get(options.get(), "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (!text.empty())
            text += ':';
        text += e->key;
        text += '=';
        text += e->value;
    }
    return text;
}

// Gives the stream's scaler, resampler and thread options to the library graph. It must run before
// the text is parsed: the parser creates filters, and the thread count has to be set before the
// graph gets its first one.
int set_simple_graph_options(AVFilterGraph* lib, const OutputStreamState& ost)
{
    // The graph owns this string and frees it with av_free, so the new value has to be a copy from
    // the library's allocator.
    av_freep(&lib->scale_sws_opts);
    lib->scale_sws_opts = av_strdup(format_text("flags=0x%X", static_cast<unsigned>(ost.sws_flags)).c_str());
    if (!lib->scale_sws_opts)
        return AVERROR(ENOMEM);
    av_opt_set(lib, "aresample_swr_opts", joined_options(ost.swr_opts).c_str(), 0);
    // The second resampler option set has no receiver in these libraries.
    if (const char* threads = ost.encoder_opts.value("threads"))
        av_opt_set(lib, "threads", threads, 0);
    return 0;
}

}  // namespace

// Names a pad for messages. The pad name is added when the filter has several pads on that side:
// the first input of overlay reads "overlay:main", its single output just "overlay".
std::string describe_pad(const AVFilterInOut& inout, bool is_input)
{
    const AVFilterContext* ctx = inout.filter_ctx;
    const AVFilterPad* pads = is_input ? ctx->input_pads : ctx->output_pads;
    const unsigned count = is_input ? ctx->nb_inputs : ctx->nb_outputs;
    std::string text = ctx->filter->name;
    if (count > 1) {
        text += ':';
        text += avfilter_pad_get_name(pads, inout.pad_idx);
    }
    return text;
}

// Returns the wanted format if the encoder lists it or has no list, else the closest one from the
// list, with a warning. The list comes from encoder_formats, so the compliance level can widen the
// choice for the JPEG encoders.
AVPixelFormat pick_pixel_format(const AVCodecContext* enc_ctx, const AVCodec* codec, AVPixelFormat wanted)
{
    if (!codec || !codec->pix_fmts)
        return wanted;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(wanted);
    // An even component count is taken as a sign of alpha: 2 is grey with alpha, 4 is colour with
    // alpha, while 1 and 3 have none. Losing alpha then counts against a candidate just when there
    // is alpha to lose.
    const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    const AVPixelFormat* p = encoder_formats(enc_ctx, codec);
    for (; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == wanted)
            return wanted;
        // With best still AV_PIX_FMT_NONE the first round yields the first candidate; later rounds
        // keep the better of the two.
        best = av_find_best_pix_fmt_of_2(best, *p, wanted, has_alpha, nullptr);
    }
    if (wanted != AV_PIX_FMT_NONE)
        av_log(nullptr, AV_LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
               av_get_pix_fmt_name(wanted), codec->name, av_get_pix_fmt_name(best));
    return best;
}

// Records the text without parsing it; errors in it show up in prepare_complex_graphs. The
// position is taken before the push and so equals the graph's index in graph_filters. A null
// description becomes an empty text, so the field is set, unlike in make_simple_graph.
int append_complex_graph(const char* description)
{
    EngineState& state = engine_state();
    auto graph = std::make_unique<FilterGraphState>();
    graph->position = static_cast<int>(state.graph_filters.size());
    graph->description = description ? description : "";
    state.graph_filters.push_back(std::move(graph));
    engine_settings().input_stream_potentially_available = 1;
    return 0;
}

// Finds the stream for one loose input and connects both sides: the graph owns the new pad, the
// stream keeps a raw pointer to it. Pads are appended in parse order, which build_graph relies on.
// A failure leaves graph and stream unchanged.
int bind_input_pad(FilterGraphState& graph, const AVFilterInOut& input)
{
    EngineState& state = engine_state();
    const AVMediaType type = avfilter_pad_get_type(input.filter_ctx->input_pads, input.pad_idx);
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return AVERROR(EINVAL);
    }

    InputStreamState* ist = nullptr;
    if (input.name) {
        char* rest = nullptr;
        // "1:a:0" is read as file 1 with the specifier "a:0". A label that does not start with a
        // number gives 0, and its whole text becomes the specifier for file 0.
        const long file_index = std::strtol(input.name, &rest, 0);
        if (file_index < 0 || file_index >= static_cast<long>(state.input_files.size())) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid file index %ld in filtergraph description %s.\n", file_index,
                   graph.description ? graph.description->c_str() : "");
            return AVERROR(EINVAL);
        }
        const InputFileState& file = *state.input_files[static_cast<std::size_t>(file_index)];
        AVFormatContext* fmt = file.ctx.get();
        const char* specifier = *rest == ':' ? rest + 1 : rest;
        AVStream* st = nullptr;
        for (unsigned i = 0; i < fmt->nb_streams; i++) {
            const AVMediaType stream_type = fmt->streams[i]->codecpar->codec_type;
            // Subtitle streams may feed a video input, because build_video_source gives them a
            // canvas to be drawn on.
            if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
                continue;
            if (stream_matches_specifier(fmt, fmt->streams[i], specifier) == 1) {
                st = fmt->streams[i];
                break;
            }
        }
        // Streams that appeared after the open have no record to bind.
        if (!st || st->index >= file.stream_count) {
            av_log(nullptr, AV_LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n",
                   rest, graph.description ? graph.description->c_str() : "");
            return AVERROR(EINVAL);
        }
        // The streams of the input files share one vector: with first_stream_index 3, stream 1 of
        // the file is entry 4.
        ist = state.input_streams[static_cast<std::size_t>(file.first_stream_index + st->index)].get();
    } else {
        for (const auto& candidate : state.input_streams) {
            // Takes the first stream of the right type that is still marked as discarded. Binding
            // clears the mark, so a second unlabelled input moves on to the next stream.
            if (candidate->dec_ctx && candidate->dec_ctx->codec_type == type && candidate->discarded) {
                ist = candidate.get();
                break;
            }
        }
        if (!ist) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %d on filter %s\n",
                   input.pad_idx, input.filter_ctx->name);
            return AVERROR(EINVAL);
        }
    }

    auto pad = std::make_unique<InputFilterPad>();
    pad->stream = ist;
    pad->owner = &graph;
    // The pointer stays valid after the move on the next line, since moving the unique_ptr does
    // not move the pad itself.
    ist->filter_pads.push_back(pad.get());
    graph.input_pads.push_back(std::move(pad));
    // The record's flag, the decoding request and the demuxer's discard setting change together,
    // so that packets are read and decoded for the graph. Decoding reasons set earlier are kept.
    ist->discarded = 0;
    ist->decoding_needed |= DecodeForGraph;
    ist->st->discard = AVDISCARD_NONE;
    return 0;
}

// Parses each complex graph in a temporary library graph to learn its loose ends before the real
// build; build_graph parses the same text again. Run it once per graph, since pads are appended
// and not replaced. On failure, graphs handled earlier stay bound.
int prepare_complex_graphs()
{
    for (const auto& graph_ptr : engine_state().graph_filters) {
        FilterGraphState& graph = *graph_ptr;
        if (graph.is_simple())
            continue;
        FilterGraphPtr temp(avfilter_graph_alloc());
        if (!temp)
            return AVERROR(ENOMEM);
        // Only labels and pad types are read from this graph: no worker threads.
        temp->nb_threads = 1;

        AVFilterInOut* raw_inputs = nullptr;
        AVFilterInOut* raw_outputs = nullptr;
        int ret = avfilter_graph_parse2(temp.get(), graph.description->c_str(), &raw_inputs, &raw_outputs);
        // Wrapped before ret is tested, so the lists are freed on the error paths too. Being
        // declared after temp, they are also destroyed before it.
        InOutPtr inputs(raw_inputs);
        InOutPtr outputs(raw_outputs);
        if (ret < 0)
            return ret;

        for (const AVFilterInOut* cur = inputs.get(); cur; cur = cur->next) {
            if ((ret = bind_input_pad(graph, *cur)) < 0)
                return ret;
        }
        for (const AVFilterInOut* cur = outputs.get(); cur; cur = cur->next) {
            // The stream stays unset here. If none is assigned before the build,
            // build_output_chain refuses the pad.
            auto pad = std::make_unique<OutputFilterPad>();
            pad->owner = &graph;
            pad->media_type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
            if (cur->name)
                pad->pending_label = cur->name;
            graph.output_pads.push_back(std::move(pad));
        }
    }
    return 0;
}

// Graphs that already have a library graph are skipped, so a repeated call builds just those added
// since. The first failure stops the loop and leaves later graphs unbuilt.
int setup_complex_graphs()
{
    for (const auto& graph : engine_state().graph_filters) {
        if (graph->lib_graph)
            continue;
        if (const int ret = build_graph(*graph); ret < 0)
            return ret;
    }
    return 0;
}

// Builds or rebuilds one graph from scratch: options, parse, input chains, output chains,
// configuration. A rebuild keeps the pads and gives them new sources and sinks. A complex graph
// needs its pads from prepare_complex_graphs first; a simple one takes its text from the output
// stream.
int build_graph(FilterGraphState& graph)
{
    const bool simple = graph.is_simple();
    if (simple && (graph.output_pads.size() != 1 || !graph.output_pads[0]->stream)) {
        av_log(nullptr, AV_LOG_ERROR, "Simple filtergraph %d has no output stream.\n", graph.position);
        return AVERROR(EINVAL);
    }
    const std::string& text = simple ? graph.output_pads[0]->stream->avfilter : *graph.description;

    // These contexts belong to the old library graph, which the reset below frees, so the pointers
    // are cleared first and do not dangle after an early return.
    for (auto& pad : graph.input_pads)
        pad->source = nullptr;
    for (auto& pad : graph.output_pads)
        pad->sink = nullptr;
    graph.lib_graph.reset(avfilter_graph_alloc());
    if (!graph.lib_graph)
        return AVERROR(ENOMEM);
    AVFilterGraph* lib = graph.lib_graph.get();

    int ret = 0;
    if (simple && (ret = set_simple_graph_options(lib, *graph.output_pads[0]->stream)) < 0)
        return ret;

    AVFilterInOut* raw_inputs = nullptr;
    AVFilterInOut* raw_outputs = nullptr;
    ret = avfilter_graph_parse2(lib, text.c_str(), &raw_inputs, &raw_outputs);
    InOutPtr inputs(raw_inputs);
    InOutPtr outputs(raw_outputs);
    if (ret < 0)
        return ret;

    // One source and one sink need one loose end on either side: "scale=640:360" passes, while
    // "split" leaves two outputs and is refused.
    if (simple && (!inputs || inputs->next || !outputs || outputs->next)) {
        av_log(nullptr, AV_LOG_ERROR,
               "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %s input(s) "
               "and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
               text.c_str(), count_text(inputs.get()), count_text(outputs.get()));
        return AVERROR(EINVAL);
    }

    // The same text yields its loose ends in the same order as in the earlier parse, so index i
    // finds the pad recorded for this end.
    std::size_t i = 0;
    for (const AVFilterInOut* cur = inputs.get(); cur; cur = cur->next, i++) {
        if (i >= graph.input_pads.size()) {
            av_log(nullptr, AV_LOG_ERROR, "Filtergraph %d has more inputs than were bound.\n", graph.position);
            return AVERROR(EINVAL);
        }
        if ((ret = build_input_chain(graph, *graph.input_pads[i], *cur)) < 0)
            return ret;
    }
    i = 0;
    for (const AVFilterInOut* cur = outputs.get(); cur; cur = cur->next, i++) {
        if (i >= graph.output_pads.size()) {
            av_log(nullptr, AV_LOG_ERROR, "Filtergraph %d has more outputs than were prepared.\n", graph.position);
            return AVERROR(EINVAL);
        }
        // An output without a chain makes the configuration below fail.
        ret = build_output_chain(graph, *graph.output_pads[i], *cur);
        if (ret < 0 && graph.output_pads[i]->stream)
            return ret;
    }
    inputs.reset();
    outputs.reset();

    // Configuration checks the links and negotiates formats along them, so the chains must be
    // complete by now. built_once is set after it succeeds, and build_audio_source reads it at the
    // next build.
    if ((ret = avfilter_graph_config(lib, nullptr)) < 0)
        return ret;
    graph.built_once = 1;

    // Audio encoders without the variable-size capability need a fixed number of samples per
    // frame, so the sink is told to regroup them: with frame_size 1024, 3000 samples come out as
    // two frames while 952 wait for more.
    for (const auto& pad : graph.output_pads) {
        const OutputStreamState* ost = pad->stream;
        if (ost && ost->enc && pad->sink && ost->enc->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
            av_buffersink_set_frame_size(pad->sink, static_cast<unsigned>(ost->enc_ctx->frame_size));
    }
    return 0;
}

// Creates the record that ties one input stream to one output stream; the library graph itself is
// left to build_graph. When memory runs out it returns null, and neither the streams nor the
// engine state then refer to the abandoned graph.
FilterGraphState* make_simple_graph(InputStreamState& ist, OutputStreamState& ost)
{
    EngineState& state = engine_state();
    try {
        auto graph = std::make_unique<FilterGraphState>();
        graph->position = static_cast<int>(state.graph_filters.size());

        auto out = std::make_unique<OutputFilterPad>();
        out->stream = &ost;
        out->owner = graph.get();
        out->media_type = ost.st ? ost.st->codecpar->codec_type : ist.dec_ctx->codec_type;

        auto in = std::make_unique<InputFilterPad>();
        in->stream = &ist;
        in->owner = graph.get();

        // Reserving room takes the allocations that can fail out of the final steps. Otherwise a
        // throw there could leave the stream with a pointer into a destroyed graph.
        ist.filter_pads.reserve(ist.filter_pads.size() + 1);
        state.graph_filters.reserve(state.graph_filters.size() + 1);
        graph->output_pads.push_back(std::move(out));
        graph->input_pads.push_back(std::move(in));
        // Nothing below can throw: the pointers are handed out together.
        ost.graph_pad = graph->output_pads[0].get();
        ist.filter_pads.push_back(graph->input_pads[0].get());
        state.graph_filters.push_back(std::move(graph));
        return state.graph_filters.back().get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Compares addresses of stream records, so a stream bound to several pads still gives 1, and a
// graph without bound inputs gives 0.
int feeds_graph(const FilterGraphState& graph, const InputStreamState& ist)
{
    for (const auto& pad : graph.input_pads) {
        if (pad->stream == &ist)
            return 1;
    }
    return 0;
}

}  // namespace cantora::engine
