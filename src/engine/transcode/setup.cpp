/*
 * Brings a run from configured records to open codecs and written container headers, working on
 * the input, output and graph lists of engine_state(). setup_transcoding drives the rest: it links
 * outputs to their sources, derives stream parameters, opens encoders and decoders, writes headers
 * and logs the mapping. The order carries data: encoding parameters are read from built filter
 * graphs, the encoder is opened with them, and the result fills codecpar, which the muxer needs
 * for its header. A failure either ends the set-up at once or travels as a negative code with an
 * error text that is logged after the stream dump.
 */
#include "engine/transcode/setup.h"

#include "engine/control/termination.h"
#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/timestamp_text.h"
#include "platform/conversion_control.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavformat/avio.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cantora::engine {

namespace {

// The separate declaration carries the printf attribute, which GCC does not take on a definition;
// it lets the compiler check the arguments against the format.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...)
{
    // Longer results are cut to 1023 characters plus the terminator, because vsnprintf is given
    // the buffer size.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool starts_with(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so an empty text gives false for any
    // non-empty prefix.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// An option the library refused to take: the first one is named, the set-up goes on.
void report_unused_option(const Dictionary& options)
{
    // The empty key with AV_DICT_IGNORE_SUFFIX matches the first entry whatever its name. This
    // works after avcodec_open2 because the library removes the options it took and leaves the
    // unknown ones in the dictionary.
    const AVDictionaryEntry* e = av_dict_get(options.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (e)
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", e->key);
}

// The "-disposition" flag names, evaluated with the library's flag syntax.
struct DispositionHolder {
    // Has to stay the first member: the av_opt functions read the class pointer from the start of
    // the object they are given.
    const AVClass* av_class;
    // The option table reaches this field by its offset, so its type has to stay the int that
    // AV_OPT_TYPE_FLAGS expects.
    int disposition;
};

// Builds one named value for the table below. default_val is a union, and a constant's value is
// read from its i64 member.
constexpr AVOption disposition_const(const char* name, std::int64_t value)
{
    AVOption option{};
    option.name = name;
    option.type = AV_OPT_TYPE_CONST;
    option.default_val.i64 = value;
    // The shared unit ties a constant to the "disposition" option; the flag parser looks up names
    // just among constants of the same unit.
    option.unit = "flags";
    return option;
}

// The first entry describes the field itself, the following ones the names its text may use. The
// empty entry at the end has a null name, which is how the library recognises the end of the
// table, so new names go before it.
const AVOption kDispositionOptions[] = {
    {"disposition", nullptr, offsetof(DispositionHolder, disposition), AV_OPT_TYPE_FLAGS, {.i64 = 0},
     static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), 0, "flags"},
    disposition_const("default", AV_DISPOSITION_DEFAULT),
    disposition_const("dub", AV_DISPOSITION_DUB),
    disposition_const("original", AV_DISPOSITION_ORIGINAL),
    disposition_const("comment", AV_DISPOSITION_COMMENT),
    disposition_const("lyrics", AV_DISPOSITION_LYRICS),
    disposition_const("karaoke", AV_DISPOSITION_KARAOKE),
    disposition_const("forced", AV_DISPOSITION_FORCED),
    disposition_const("hearing_impaired", AV_DISPOSITION_HEARING_IMPAIRED),
    disposition_const("visual_impaired", AV_DISPOSITION_VISUAL_IMPAIRED),
    disposition_const("clean_effects", AV_DISPOSITION_CLEAN_EFFECTS),
    disposition_const("captions", AV_DISPOSITION_CAPTIONS),
    disposition_const("descriptions", AV_DISPOSITION_DESCRIPTIONS),
    disposition_const("metadata", AV_DISPOSITION_METADATA),
    AVOption{},
};

// Fills the class by field name, so it does not depend on the order of AVClass members. The
// version tells the library which layout of the structure it is looking at.
AVClass make_disposition_class()
{
    AVClass c{};
    c.class_name = "";
    c.item_name = av_default_item_name;
    c.option = kDispositionOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}
const AVClass kDispositionClass = make_disposition_class();

// Evaluates ost.disposition on top of the flags the stream already has. On a parse error the
// stream keeps its old flags and the negative code goes back to the caller.
int apply_disposition(OutputStreamState& ost)
{
    DispositionHolder holder{&kDispositionClass, ost.st->disposition};
    const AVOption* option = av_opt_find(&holder, "disposition", nullptr, 0, 0);
    // The parser reads this variable as the starting value for "+" and "-". With default (1) set,
    // "+forced" gives 1 | 64 = 65, while a plain "forced" replaces the value and gives 64.
    int flags = ost.st->disposition;
    const int ret = av_opt_eval_flags(&holder, option, ost.disposition.c_str(), &flags);
    if (ret >= 0)
        ost.st->disposition = flags;
    return ret;
}

// Gives dst its own copy of data and frees what it held before. A size of 0 or less leaves dst
// without extradata and counts as success, and data is not read then; false means that the
// allocation failed.
bool copy_extradata(AVCodecContext* dst, const std::uint8_t* data, int size)
{
    av_freep(&dst->extradata);
    dst->extradata_size = 0;
    if (size <= 0)
        return true;
    // The padding beyond the data is required by libavcodec, whose bit readers may read past the
    // end; av_mallocz leaves it zeroed.
    dst->extradata = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!dst->extradata)
        return false;
    std::memcpy(dst->extradata, data, static_cast<std::size_t>(size));
    // Set after the copy, so the size is non-zero just when the buffer holds that many valid
    // bytes.
    dst->extradata_size = size;
    return true;
}

// Copies the container-level side data entry by entry. The display matrix is left out when the
// user set a rotation, since the input's matrix would contradict it. On a failed allocation the
// entries added so far stay with dst.
int copy_side_data(AVStream* dst, const AVStream* src, bool skip_display_matrix)
{
    for (int i = 0; i < src->nb_side_data; ++i) {
        const AVPacketSideData& sd = src->side_data[i];
        if (skip_display_matrix && sd.type == AV_PKT_DATA_DISPLAYMATRIX)
            continue;
        // The new buffer belongs to dst, so the source stream can be released independently.
        std::uint8_t* data = av_stream_new_side_data(dst, sd.type, sd.size);
        if (!data)
            return AVERROR(ENOMEM);
        std::memcpy(data, sd.data, sd.size);
    }
    return 0;
}

// Stream copy: the coding parameters come from the input stream, assembled
// in the stream's (codec-less) context.
int init_stream_copy(OutputStreamState& ost, InputStreamState& ist)
{
    const EngineSettings& settings = engine_settings();
    const OutputFileState& of = *engine_state().output_files[ost.file_index];
    const AVOutputFormat* format = of.ctx->oformat;
    AVCodecContext* ctx = ost.enc_ctx.get();
    const AVCodecContext* dec = ist.dec_ctx.get();

    // Done in 64 bits before anything is changed: the size plus padding must still fit an int,
    // which the allocation in copy_extradata relies on.
    if (static_cast<std::int64_t>(dec->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT32_MAX)
        return AVERROR(EINVAL);

    ctx->codec_id = dec->codec_id;
    ctx->codec_type = dec->codec_type;
    // A tag already set on the context is kept. Otherwise the input's tag is taken over if the
    // output format has no tag table, if its table maps that tag to the same codec, or if it knows
    // no tag for the codec. In the remaining case the tag stays 0 and the muxer can choose its
    // own.
    if (!ctx->codec_tag) {
        unsigned int codec_tag = 0;
        if (!format->codec_tag || av_codec_get_id(format->codec_tag, dec->codec_tag) == ctx->codec_id ||
            !av_codec_get_tag2(format->codec_tag, dec->codec_id, &codec_tag))
            ctx->codec_tag = dec->codec_tag;
    }
    ctx->bit_rate = dec->bit_rate;
    ctx->rc_max_rate = dec->rc_max_rate;
    ctx->rc_buffer_size = dec->rc_buffer_size;
    ctx->field_order = dec->field_order;
    if (!copy_extradata(ctx, dec->extradata, dec->extradata_size))
        return AVERROR(ENOMEM);
    ctx->bits_per_coded_sample = dec->bits_per_coded_sample;

    const AVRational stream_tb = ist.st->time_base;
    // The input stream's time base is the starting point; the cases below replace it for formats
    // that need a base near the frame duration. In them a negative copytb decides by comparing
    // values, 0 forces the decoder's base and, for AVI, 2 forces the frame rate.
    ctx->time_base = stream_tb;
    const int copy_tb = settings.copytb;
    // AVI has a fixed tick per stream, so a very fine base such as 1/90000 would mean a huge
    // number of empty slots between frames.
    if (!std::strcmp(format->name, "avi")) {
        if ((copy_tb < 0 && av_q2d(ist.st->r_frame_rate) >= av_q2d(ist.st->avg_frame_rate) &&
             0.5 / av_q2d(ist.st->r_frame_rate) > av_q2d(stream_tb) &&
             0.5 / av_q2d(ist.st->r_frame_rate) > av_q2d(dec->time_base) && av_q2d(stream_tb) < 1.0 / 500 &&
             av_q2d(dec->time_base) < 1.0 / 500) ||
            copy_tb == 2) {
            // Half a frame per tick, with two ticks per frame: an r_frame_rate of 25/1 gives 1/50.
            ctx->time_base.num = ist.st->r_frame_rate.den;
            ctx->time_base.den = 2 * ist.st->r_frame_rate.num;
            ctx->ticks_per_frame = 2;
        } else if ((copy_tb < 0 && av_q2d(dec->time_base) * dec->ticks_per_frame > 2 * av_q2d(stream_tb) &&
                    av_q2d(stream_tb) < 1.0 / 500) ||
                   copy_tb == 0) {
            ctx->time_base = dec->time_base;
            // The numerator takes in the ticks per frame and the denominator is doubled: a decoder
            // base of 1/50 with 2 ticks becomes 2/100, which the reduction further down turns into
            // 1/50.
            ctx->time_base.num *= dec->ticks_per_frame;
            ctx->time_base.den *= 2;
            ctx->ticks_per_frame = 2;
        }
    } else if (!(format->flags & AVFMT_VARIABLE_FPS) && std::strcmp(format->name, "mov") &&
               std::strcmp(format->name, "mp4") && std::strcmp(format->name, "3gp") &&
               std::strcmp(format->name, "3g2") && std::strcmp(format->name, "psp") &&
               std::strcmp(format->name, "ipod") && std::strcmp(format->name, "f4v")) {
        // Other constant-rate formats, the MOV family excepted, get one tick per frame. A decoder
        // base of 1/50 with 2 ticks is 0.04 s, more than a stream base of 1/90000, so the result
        // is 2/50, reduced later to 1/25. The test on den keeps a missing decoder base out of the
        // division.
        if ((copy_tb < 0 && dec->time_base.den && av_q2d(dec->time_base) * dec->ticks_per_frame > av_q2d(stream_tb) &&
             av_q2d(stream_tb) < 1.0 / 500) ||
            copy_tb == 0) {
            ctx->time_base = dec->time_base;
            ctx->time_base.num *= dec->ticks_per_frame;
        }
    }
    // A timecode track keeps the decoder's base if that lies below one second and above 1/121
    // second: 1/25 passes because 121 > 25, 1/90000 does not. The LL constant makes the product
    // 64-bit.
    if (ctx->codec_tag == MKTAG('t', 'm', 'c', 'd') && dec->time_base.num < dec->time_base.den && dec->time_base.num > 0 &&
        121LL * dec->time_base.num > dec->time_base.den)
        ctx->time_base = dec->time_base;

    // A rate set for the output wins over one forced on the input.
    if (!ost.frame_rate.num)
        ost.frame_rate = ist.forced_frame_rate;
    // A known rate overrides every choice made above: 25/1 gives a base of 1/25. Both parts are
    // tested because 0 in either would give an unusable base.
    if (ost.frame_rate.num && ost.frame_rate.den)
        ctx->time_base = av_inv_q(ost.frame_rate);
    av_reduce(&ctx->time_base.num, &ctx->time_base.den, ctx->time_base.num, ctx->time_base.den, INT32_MAX);

    int ret = copy_side_data(ost.st, ist.st, ost.rotate_overridden != 0);
    if (ret < 0)
        return ret;

    switch (ctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // A volume change needs decoded samples, which a copy does not have, so any value but 256
        // refuses the copy instead of being ignored.
        if (settings.vol != 256) {
            av_log(nullptr, AV_LOG_FATAL, "-acodec copy and -vol are incompatible (frames are not decoded)\n");
            return -1;
        }
        // The library's copy function is needed because a custom layout owns an allocated channel
        // map; a plain assignment would share it.
        ret = av_channel_layout_copy(&ctx->ch_layout, &dec->ch_layout);
        if (ret < 0)
            return ret;
        ctx->sample_rate = dec->sample_rate;
        ctx->frame_size = dec->frame_size;
        ctx->audio_service_type = dec->audio_service_type;
        ctx->block_align = dec->block_align;
        ctx->initial_padding = dec->delay;
        ctx->delay = dec->delay;
        // A non-zero block_align states a constant packet size. For these MP3 values, and for AC-3
        // below, it is cleared so that a muxer does not treat the packets as fixed-size blocks.
        if ((ctx->block_align == 1 || ctx->block_align == 1152 || ctx->block_align == 576) &&
            ctx->codec_id == AV_CODEC_ID_MP3)
            ctx->block_align = 0;
        if (ctx->codec_id == AV_CODEC_ID_AC3)
            ctx->block_align = 0;
        break;
    case AVMEDIA_TYPE_VIDEO: {
        ctx->pix_fmt = dec->pix_fmt;
        ctx->width = dec->width;
        ctx->height = dec->height;
        ctx->has_b_frames = dec->has_b_frames;
        AVRational sar;
        // An explicit display ratio is turned into a pixel ratio, which needs the width and height
        // copied just before: 16:9 at 720x576 gives 16/9 × 576/720 = 64/45. Without one, the
        // container's value goes before the codec's.
        if (ost.frame_aspect_ratio.num) {
            sar = av_mul_q(ost.frame_aspect_ratio, AVRational{ctx->height, ctx->width});
            av_log(nullptr, AV_LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
        } else if (ist.st->sample_aspect_ratio.num) {
            sar = ist.st->sample_aspect_ratio;
        } else {
            sar = dec->sample_aspect_ratio;
        }
        // Stored in both places because the context fills codecpar later, while the stream field
        // is a separate value that muxers can read.
        ctx->sample_aspect_ratio = ost.st->sample_aspect_ratio = sar;
        ost.st->avg_frame_rate = ist.st->avg_frame_rate;
        ost.st->r_frame_rate = ist.st->r_frame_rate;
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        ctx->width = dec->width;
        ctx->height = dec->height;
        break;
    default:
        break;
    }
    return 0;
}

// Encoding: the coding parameters come from what the stream's graph
// negotiated. Fills error and returns a negative code for the failures
// reported after the dump; -1 for those already logged.
int init_encoding(OutputStreamState& ost, InputStreamState* ist, std::string& error, bool& report_at_once)
{
    EngineState& state = engine_state();
    const EngineSettings& settings = engine_settings();
    OutputFileState& of = *state.output_files[ost.file_index];
    AVCodecContext* enc = ost.enc_ctx.get();
    const AVMediaType type = enc->codec_type;
    report_at_once = false;

    // A stream without a chosen encoder gets the library's default one for its codec id. The
    // failure is not logged here; the text goes back through error and appears after the dump.
    if (!ost.enc) {
        ost.enc = avcodec_find_encoder(enc->codec_id);
        if (!ost.enc) {
            error = format_text("Encoder (codec %s) not found for output stream #%d:%d", avcodec_get_name(enc->codec_id),
                                ost.file_index, ost.index);
            return AVERROR(EINVAL);
        }
    }
    // Has to follow the lookup above, because the tag contains the encoder's name.
    tag_encoder_metadata(of, ost);

    // Audio and video without a place in a graph get a simple graph of their own. It needs an
    // input stream to read from, so a missing one fails like a graph that cannot be built.
    // Building it here, before the sink is read, is what makes the negotiated format available.
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && !ost.graph_pad) {
        FilterGraphState* graph = ist ? make_simple_graph(*ist, ost) : nullptr;
        if (!graph || build_graph(*graph) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error opening filters!\n");
            report_at_once = true;
            return -1;
        }
    }
    // Read again after the graph was made. A null sink is acceptable for subtitles, which do not
    // use it below; audio and video take their parameters from it.
    AVFilterContext* sink = ost.graph_pad ? ost.graph_pad->sink : nullptr;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && !sink) {
        av_log(nullptr, AV_LOG_FATAL, "Error opening filters!\n");
        report_at_once = true;
        return -1;
    }

    if (type == AVMEDIA_TYPE_VIDEO) {
        // A numerator of 0 means "unknown", and each step runs just if the earlier ones found
        // nothing: the requested rate, the graph's, the rate forced on the input, the container's,
        // and at last 25. Without an input stream the rate can stay 0, which the video case below
        // handles.
        if (!ost.frame_rate.num)
            ost.frame_rate = av_buffersink_get_frame_rate(sink);
        if (ist && !ost.frame_rate.num)
            ost.frame_rate = ist->forced_frame_rate;
        if (ist && !ost.frame_rate.num)
            ost.frame_rate = ist->st->r_frame_rate;
        if (ist && !ost.frame_rate.num) {
            ost.frame_rate = AVRational{25, 1};
            av_log(nullptr, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value of 25fps "
                   "for output stream #%d:%d. Use the -r option if you want a different framerate.\n",
                   ost.file_index, ost.index);
        }
        // Encoders with a fixed list of rates get the nearest entry, unless the user insisted on
        // the exact rate.
        if (ost.enc->supported_framerates && !ost.force_fps) {
            const int idx = av_find_nearest_q_idx(ost.frame_rate, ost.enc->supported_framerates);
            ost.frame_rate = ost.enc->supported_framerates[idx];
        }
        // MPEG-4 stores its time resolution in 16 bits, so both parts are brought down to 65535 or
        // less. A rate of 90000/3003 becomes 30000/1001, with no loss.
        if (enc->codec_id == AV_CODEC_ID_MPEG4)
            av_reduce(&ost.frame_rate.num, &ost.frame_rate.den, ost.frame_rate.num, ost.frame_rate.den, 65535);
    }

    switch (type) {
    case AVMEDIA_TYPE_AUDIO: {
        enc->sample_fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
        enc->sample_rate = av_buffersink_get_sample_rate(sink);
        // The sink's layout overwrites this one, so whatever the old layout owns has to be
        // released first.
        av_channel_layout_uninit(&enc->ch_layout);
        const int ret = av_buffersink_get_ch_layout(sink, &enc->ch_layout);
        if (ret < 0)
            return ret;
        // One tick per sample: at 48000 Hz a frame of 1024 samples lasts 1024 ticks.
        enc->time_base = AVRational{1, enc->sample_rate};
        break;
    }
    case AVMEDIA_TYPE_VIDEO: {
        // The inverse of an unknown rate has a denominator of 0; the test below catches that and
        // falls back to the time base of the sink.
        enc->time_base = av_inv_q(ost.frame_rate);
        if (!(enc->time_base.num && enc->time_base.den))
            enc->time_base = av_buffersink_get_time_base(sink);
        const int vsync = settings.vsync;
        // Warns above 1000 frames per second when frames are to be spaced evenly, by request or
        // because the muxer lacks variable rate. A rate of 90000/1 gives about 0.000011 and warns;
        // 25/1 gives 0.04 and does not.
        if (av_q2d(enc->time_base) < 0.001 && vsync != 0 &&
            (vsync == 1 || vsync == 0xfe || (vsync == -1 && !(of.ctx->oformat->flags & AVFMT_VARIABLE_FPS))))
            av_log(of.ctx.get(), AV_LOG_WARNING,
                   "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a "
                   "lower framerate, a different muxer or -vsync 2\n");
        enc->width = av_buffersink_get_w(sink);
        enc->height = av_buffersink_get_h(sink);
        // Depends on the width and height set just above, as the requested ratio is converted from
        // display to pixel shape; otherwise the ratio the graph ended with is used.
        const AVRational sar = ost.frame_aspect_ratio.num
                                   ? av_mul_q(ost.frame_aspect_ratio, AVRational{enc->height, enc->width})
                                   : av_buffersink_get_sample_aspect_ratio(sink);
        enc->sample_aspect_ratio = ost.st->sample_aspect_ratio = sar;

        const AVPixelFormat negotiated = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
        // AV_PIX_FMT_NONE means that no format was asked for, so this has to be tested before
        // pix_fmt is overwritten below. The warnings concern a choice made by negotiation, not by
        // the user.
        if (enc->pix_fmt == AV_PIX_FMT_NONE && negotiated != AV_PIX_FMT_YUV420P) {
            const char* name = av_get_pix_fmt_name(negotiated);
            // Compares the first 7 characters, so "libx264rgb" gets the warning too.
            if (!std::strncmp(ost.enc->name, "libx264", 7))
                av_log(nullptr, AV_LOG_WARNING,
                       "No pixel format specified, %s for H.264 encoding chosen.\nUse -pix_fmt yuv420p for "
                       "compatibility with outdated media players.\n",
                       name ? name : "none");
            if (!std::strncmp(ost.enc->name, "mpeg2video", 10))
                av_log(nullptr, AV_LOG_WARNING,
                       "No pixel format specified, %s for MPEG-2 encoding chosen.\nUse -pix_fmt yuv420p for "
                       "compatibility with outdated media players.\n",
                       name ? name : "none");
        }
        enc->pix_fmt = negotiated;
        ost.st->avg_frame_rate = ost.frame_rate;
        // If size and pixel format equal the input's, the bit depth copied from the decoder stays
        // valid. Once the graph changed any of them, or there is no single input, the configured
        // value replaces it.
        if (!ist || enc->width != ist->dec_ctx->width || enc->height != ist->dec_ctx->height ||
            enc->pix_fmt != ist->dec_ctx->pix_fmt)
            enc->bits_per_raw_sample = settings.bits_per_raw_sample;

        if (starts_with(ost.forced_keyframes, "expr:")) {
            // The evaluator binds values to names by position, so this order has to match the Kf
            // indexes of forced_kf_expr_values.
            static const char* const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
            AVExpr* expr = nullptr;
            // The 5 skips "expr:", leaving the bare expression. The parsed result is handed to
            // forced_kf_expr, which owns it from then on.
            const int ret = av_expr_parse(&expr, ost.forced_keyframes.c_str() + 5, names, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr);
            if (ret < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n",
                       ost.forced_keyframes.c_str() + 5);
                report_at_once = true;
                return ret;
            }
            ost.forced_kf_expr.reset(expr);
            ost.forced_kf_expr_values[KfN] = 0;
            ost.forced_kf_expr_values[KfNForced] = 0;
            // NAN stands for "no forced frame so far"; 0 would look like a frame forced at the
            // very start. An expression can test for it with isnan.
            ost.forced_kf_expr_values[KfPrevForcedN] = NAN;
            ost.forced_kf_expr_values[KfPrevForcedT] = NAN;
        } else if (!ost.forced_keyframes.empty() && !starts_with(ost.forced_keyframes, "source")) {
            // The times are converted to enc->time_base, so this must come after the time base is
            // set. A text starting with "source" is left unparsed.
            parse_key_frame_times(ost.forced_keyframes.c_str(), ost, enc);
        }
        break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        // Subtitle times are counted in milliseconds.
        enc->time_base = AVRational{1, 1000};
        // The size set for the output wins; the input's size is a fallback for subtitle formats
        // that place pictures or text on a canvas.
        if (!enc->width && ist) {
            enc->width = ist->st->codecpar->width;
            enc->height = ist->st->codecpar->height;
        }
        break;
    default:
        break;
    }
    return 0;
}

// The parameters of one output stream; error filled for failures reported
// after the dump, report_at_once for those that end the set-up at once.
int init_output_stream_parameters(OutputStreamState& ost, std::string& error, bool& report_at_once)
{
    EngineState& state = engine_state();
    report_at_once = false;
    // Attachments and streams without a codec context have no parameters to derive, so they count
    // as success.
    if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT || !ost.enc_ctx)
        return 0;
    InputStreamState* ist = source_stream(ost);
    AVCodecContext* ctx = ost.enc_ctx.get();
    if (ist) {
        // The input's flags are the base on which an explicit disposition is evaluated at the end
        // of this method, so "+forced" adds to them.
        ost.st->disposition = ist->st->disposition;
        ctx->bits_per_raw_sample = ist->dec_ctx->bits_per_raw_sample;
        ctx->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
    } else {
        // Without a single source there are no flags to inherit. An audio or video stream then
        // becomes the default one if no other stream of its type exists in the same file; with two
        // audio streams from graphs, neither is marked.
        bool same_type = false;
        for (auto& other : state.output_streams)
            if (other.get() != &ost && other->file_index == ost.file_index &&
                other->st->codecpar->codec_type == ost.st->codecpar->codec_type)
                same_type = true;
        const AVMediaType type = ost.st->codecpar->codec_type;
        if (!same_type && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO))
            ost.st->disposition = AV_DISPOSITION_DEFAULT;
    }

    int ret;
    if (ost.stream_copy) {
        if (!ist) {
            error = format_text("Stream copy for output stream #%d:%d has no input stream", ost.file_index, ost.index);
            return AVERROR(EINVAL);
        }
        // A copy reports no error text, so its failures end the set-up at once instead of waiting
        // for the dump.
        ret = init_stream_copy(ost, *ist);
        if (ret < 0) {
            report_at_once = true;
            return ret;
        }
    } else {
        ret = init_encoding(ost, ist, error, report_at_once);
        if (ret < 0)
            return ret;
    }

    // Comes last because it modifies the inherited or default flags set above.
    if (!ost.disposition.empty()) {
        ret = apply_disposition(ost);
        if (ret < 0)
            return ret;
    }
    return 0;
}

}  // namespace

// Looks through the built graph for pan filters whose arguments name an input channel the input
// does not have. Returns AVERROR(EINVAL) at the first such reference, after logging it; a graph
// that has not been built has nothing to check and gives 0.
int check_graph_channel_references(const FilterGraphState& graph)
{
    const AVFilterGraph* lib = graph.lib_graph.get();
    if (!lib)
        return 0;
    for (unsigned i = 0; i < lib->nb_filters; ++i) {
        AVFilterContext* filter = lib->filters[i];
        // The channel count is known just from a linked input, so a pan filter without one is
        // passed over.
        if (std::strcmp(filter->filter->name, "pan") || filter->nb_inputs < 1 || !filter->inputs[0])
            continue;
        std::uint8_t* args = nullptr;
        if (av_opt_get(filter, "args", AV_OPT_SEARCH_CHILDREN, &args) < 0 || !args)
            continue;
        // Copied to a string first, so that the buffer allocated by av_opt_get can be freed before
        // the early return further down.
        const std::string text(reinterpret_cast<const char*>(args));
        av_free(args);
        const int channels = filter->inputs[0]->ch_layout.nb_channels;
        // Input channels stand right of '<' or '=' in each "|"-separated
        // output definition, as "cN" (or as names, which pan checks itself).
        std::size_t definition = text.find('|');
        while (definition != std::string::npos) {
            const std::size_t next = text.find('|', definition + 1);
            const std::string part = text.substr(definition + 1, next == std::string::npos ? std::string::npos : next - definition - 1);
            const std::size_t sources = part.find_first_of("<=");
            // Starts right of the sign, so the output channel on the left is not taken for an
            // input. A part without a sign starts at its end and is skipped. The bound k + 1 keeps
            // room for the digit that must follow the 'c'.
            for (std::size_t k = sources == std::string::npos ? part.size() : sources + 1; k + 1 < part.size(); ++k) {
                // The 'c' has to begin a token: it counts in "0.5*c2", after '*', but not inside a
                // longer name.
                const bool starts_token = k == 0 || !std::isalnum(static_cast<unsigned char>(part[k - 1]));
                if (part[k] != 'c' || !starts_token || !std::isdigit(static_cast<unsigned char>(part[k + 1])))
                    continue;
                const int index = std::atoi(part.c_str() + k + 1);
                // Channels are numbered from 0, so with 2 channels c0 and c1 pass, while "c1=c5"
                // gives 5 >= 2 and fails.
                if (index >= channels) {
                    av_log(nullptr, AV_LOG_ERROR,
                           "Filter %s takes input channel c%d, but its input has only %d channel(s); "
                           "check the channel count of the audio tracks.\n",
                           filter->filter->name, index, channels);
                    return AVERROR(EINVAL);
                }
            }
            definition = next;
        }
    }
    return 0;
}

// The decoder's format callback: takes the first offered format that is not a hardware one, so the
// decoder's own order of preference is kept and frames land in ordinary memory. If the list has
// hardware formats only, AV_PIX_FMT_NONE tells the decoder that none is acceptable.
AVPixelFormat pick_software_format(AVCodecContext*, const AVPixelFormat* formats)
{
    for (const AVPixelFormat* p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*p);
        if (!(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
            return *p;
    }
    return AV_PIX_FMT_NONE;
}

// Turns a comma-separated list into sorted key frame times in enc->time_base. An entry is a time
// or "chapters" with an optional offset, which stands for the start of every chapter of the output
// file. With a base of 1/25, "2,1" becomes 25, 50. An invalid time is logged and counts as 0.
void parse_key_frame_times(const char* text, OutputStreamState& ost, AVCodecContext* enc)
{
    const AVFormatContext* oc = engine_state().output_files[ost.file_index]->ctx.get();
    std::vector<std::int64_t> times;
    const std::string all(text);
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = all.find(',', begin);
        const std::string piece = all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        auto parse = [&](const char* duration_text) -> std::int64_t {
            std::int64_t t = 0;
            // The last argument selects the duration syntax, so the text is read as a length such
            // as "1:30" and not as a date; the result is in microseconds.
            if (av_parse_time(&t, duration_text, 1) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", "duration", "force_key_frames",
                       duration_text);
                return 0;
            }
            return t;
        };
        if (piece.compare(0, 8, "chapters") == 0) {
            // Limits the list to what fits INT32_MAX bytes, 268435455 entries of 8 bytes. On this
            // way out the stream keeps the times it had.
            if (oc->nb_chapters > INT32_MAX / sizeof(std::int64_t) - times.size() - 1) {
                av_log(nullptr, AV_LOG_FATAL, "Could not allocate forced key frames array.\n");
                return;
            }
            const std::int64_t offset = piece.size() > 8 ? parse(piece.c_str() + 8) : 0;
            for (unsigned i = 0; i < oc->nb_chapters; ++i) {
                const AVChapter* chapter = oc->chapters[i];
                // Chapter start and offset have different time bases, so each is converted before
                // they are added. With a base of 1/25, a chapter at 10 s and "chapters-0.2" give
                // 250 - 5 = 245.
                times.push_back(av_rescale_q(chapter->start, chapter->time_base, enc->time_base) +
                                av_rescale_q(offset, kMicroseconds, enc->time_base));
            }
        } else {
            times.push_back(av_rescale_q(parse(piece.c_str()), kMicroseconds, enc->time_base));
        }
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    // Entries may be written in any order and chapters mix with plain times; after sorting, index
    // 0 is the earliest one.
    std::sort(times.begin(), times.end());
    ost.forced_kf_times = std::move(times);
    ost.forced_kf_index = 0;
}

// Writes the "encoder" tag of the stream, unless one is present already. Needs ost.enc and
// ost.enc_ctx to be set.
void tag_encoder_metadata(OutputFileState& of, OutputStreamState& ost)
{
    if (av_dict_get(ost.st->metadata, "encoder", nullptr, 0))
        return;
    // The option texts have not been applied to the contexts yet, so they are evaluated here into
    // local flags to learn whether bit-exact output is wanted. Nothing is taken out of the
    // dictionaries, which are still needed for the real opening.
    int format_flags = 0;
    // Starts from the flags already set, so that a text like "+bitexact" adds to them.
    int codec_flags = ost.enc_ctx->flags;
    if (const char* fflags = of.opts.value("fflags")) {
        const AVOption* option = av_opt_find(of.ctx.get(), "fflags", nullptr, 0, 0);
        if (!option)
            return;
        av_opt_eval_flags(of.ctx.get(), option, fflags, &format_flags);
    }
    if (const char* flags = ost.encoder_opts.value("flags")) {
        const AVOption* option = av_opt_find(ost.enc_ctx.get(), "flags", nullptr, 0, 0);
        if (!option)
            return;
        av_opt_eval_flags(ost.enc_ctx.get(), option, flags, &codec_flags);
    }
    // Either the muxer or the codec flag is enough. The version is then left out, so the file does
    // not change with the library: "Lavc libx264" instead of a text with three version numbers.
    const bool bitexact = (format_flags & AVFMT_FLAG_BITEXACT) || (codec_flags & AV_CODEC_FLAG_BITEXACT);
    const unsigned version = avcodec_version();
    std::string value = bitexact ? "Lavc " : format_text("Lavc%u.%u.%u ", AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
                                                         AV_VERSION_MICRO(version));
    value += ost.enc->name;
    av_dict_set(&ost.st->metadata, "encoder", value.c_str(), AV_DICT_DONT_OVERWRITE);
}

// Opens the encoder or, for a stream copy, applies the options to the context directly. Both ways
// end with codecpar and the stream's time base filled from the context, which has to be complete
// by then. Attachments and streams without a context are passed over.
int open_encoder(OutputStreamState& ost, std::string& error)
{
    if (ost.st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT || !ost.enc_ctx)
        return 0;
    AVCodecContext* enc = ost.enc_ctx.get();
    int ret;
    if (ost.encoding_needed) {
        const AVCodec* codec = ost.enc;
        InputStreamState* ist = source_stream(ost);
        if (ist && ist->dec_ctx->subtitle_header) {
            // The encoder expects a terminated text.
            enc->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(ist->dec_ctx->subtitle_header_size) + 1));
            if (!enc->subtitle_header)
                return AVERROR(ENOMEM);
            std::memcpy(enc->subtitle_header, ist->dec_ctx->subtitle_header,
                        static_cast<std::size_t>(ist->dec_ctx->subtitle_header_size));
            enc->subtitle_header_size = ist->dec_ctx->subtitle_header_size;
        }
        // Thread count is left to the library unless the user set one.
        if (!ost.encoder_opts.value("threads"))
            ost.encoder_opts.set("threads", "auto");
        // The dictionary is passed by address: the library takes out the options it knows, and the
        // check after the opening names one that is left.
        ret = avcodec_open2(enc, codec, ost.encoder_opts.out());
        if (ret < 0) {
            if (ret == AVERROR_EXPERIMENTAL)
                std::exit(1);
            error = format_text("Error while opening encoder for output stream #%d:%d - maybe incorrect parameters such "
                                "as bit_rate, rate, width or height",
                                ost.file_index, ost.index);
            return ret;
        }
        // The frame size is known once the encoder is open. An encoder that takes fixed frames,
        // such as AAC with 1024 samples, needs the sink to cut the audio into pieces of that
        // length; one with variable frame size takes what comes.
        if (enc->codec_type == AVMEDIA_TYPE_AUDIO && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
            ost.graph_pad && ost.graph_pad->sink)
            av_buffersink_set_frame_size(ost.graph_pad->sink, static_cast<unsigned>(enc->frame_size));
        report_unused_option(ost.encoder_opts);
        // 0 means that no rate was set and stays silent; 128, probably meant as kbit/s, triggers
        // the warning.
        if (enc->bit_rate && enc->bit_rate < 1000)
            av_log(nullptr, AV_LOG_WARNING,
                   "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

        ret = avcodec_parameters_from_context(ost.st->codecpar, enc);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
            return ret;
        }
        // The muxers read the rate and buffer limits (DVD, VCD) from here.
        for (int i = 0; i < enc->nb_coded_side_data; ++i) {
            const AVPacketSideData& sd = enc->coded_side_data[i];
            std::uint8_t* data = av_stream_new_side_data(ost.st, sd.type, sd.size);
            if (!data)
                return AVERROR(ENOMEM);
            std::memcpy(data, sd.data, sd.size);
            // With autorotation the graph has already turned the picture, so the matrix is reset
            // to 0 degrees; otherwise a player would turn it a second time.
            if (ist && ist->autorotate && sd.type == AV_PKT_DATA_DISPLAYMATRIX)
                av_display_rotation_set(reinterpret_cast<std::int32_t*>(data), 0);
        }
    } else {
        // No codec is opened for a copy, so this call does what avcodec_open2 does for the options
        // in the other branch.
        ret = av_opt_set_dict(enc, ost.encoder_opts.out());
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error setting up codec context options.\n");
            return ret;
        }
        ret = avcodec_parameters_from_context(ost.st->codecpar, enc);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
            return ret;
        }
    }
    // Adding 0/1 leaves the value as it is but returns it reduced: 2/50 becomes 1/25.
    ost.st->time_base = av_add_q(enc->time_base, AVRational{0, 1});
    return 0;
}

// Opens the decoder of one input stream if something needs its frames, and resets the stream's
// timing in either case. A missing decoder or a failed opening fills error for the report after
// the dump.
int open_decoder(int input_stream_index, std::string& error)
{
    InputStreamState& ist = *engine_state().input_streams[input_stream_index];
    if (ist.decoding_needed) {
        const AVCodec* codec = ist.dec;
        if (!codec) {
            error = format_text("Decoder (codec %s) not found for input stream #%d:%d",
                                avcodec_get_name(ist.dec_ctx->codec_id), ist.file_index, ist.st->index);
            return AVERROR(EINVAL);
        }
        AVCodecContext* dec = ist.dec_ctx.get();
        // Lets decoder callbacks find the stream's record. It is a plain pointer, so the record
        // must stay at its address as long as the context is in use.
        dec->opaque = &ist;
        dec->get_format = pick_software_format;
        // Frames then carry the stream's time base, which the timing relies on.
        dec->pkt_timebase = ist.st->time_base;
        // Concerns DVB subtitles that go to an output: compute_edt is switched on unless the user
        // gave a value. DecodeForOutput and DecodeForGraph are separate bits, so both can be set,
        // which leads to the warning.
        if (codec->id == AV_CODEC_ID_DVB_SUBTITLE && (ist.decoding_needed & DecodeForOutput)) {
            if (!ist.decoder_opts.value("compute_edt"))
                ist.decoder_opts.set("compute_edt", "1");
            if (ist.decoding_needed & DecodeForGraph)
                av_log(nullptr, AV_LOG_WARNING,
                       "Warning using DVB subtitles for filtering and output at the same time is not fully "
                       "supported, also see -compute_edt [0|1]\n");
        }
        if (!ist.decoder_opts.value("threads"))
            ist.decoder_opts.set("threads", "auto");
        const int ret = avcodec_open2(dec, codec, ist.decoder_opts.out());
        if (ret < 0) {
            if (ret == AVERROR_EXPERIMENTAL)
                std::exit(1);
            error = format_text("Error while opening decoder for input stream #%d:%d : %s", ist.file_index,
                                ist.st->index, library_error_text(ret).c_str());
            return ret;
        }
        report_unused_option(ist.decoder_opts);
    }
    // AV_NOPTS_VALUE marks both predictions as unknown; 0 would be a real time. Streams that are
    // not decoded need this as well.
    ist.predicted_present_time = AV_NOPTS_VALUE;
    ist.predicted_decode_time = AV_NOPTS_VALUE;
    return 0;
}

// Logs in two passes: first the inputs that feed complex graphs, then the outputs with their
// origin. A line is put together from several av_log calls, so each way through the loops has to
// end it with a newline.
void dump_stream_mapping()
{
    EngineState& state = engine_state();
    // The graph number is shown just when there is more than one graph to tell apart.
    const bool many_graphs = state.graph_filters.size() > 1;
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    for (auto& ist : state.input_streams) {
        for (InputFilterPad* pad : ist->filter_pads) {
            // Simple graphs are left out here because their stream appears as an ordinary
            // input-to-output line in the second loop.
            if (!pad->owner || pad->owner->is_simple())
                continue;
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                   ist->dec ? ist->dec->name : "?", pad->display_name.c_str());
            if (many_graphs)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", pad->owner->position);
            av_log(nullptr, AV_LOG_INFO, "\n");
        }
    }
    for (auto& ost_ptr : state.output_streams) {
        const OutputStreamState& ost = *ost_ptr;
        if (!ost.attachment_filename.empty()) {
            av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost.attachment_filename.c_str(), ost.file_index,
                   ost.index);
            continue;
        }
        // An output of a complex graph is named by its pad, since it may have several inputs; the
        // line then has no source stream or decoder.
        if (ost.graph_pad && ost.graph_pad->owner && !ost.graph_pad->owner->is_simple()) {
            av_log(nullptr, AV_LOG_INFO, "  %s", ost.graph_pad->display_name.c_str());
            if (many_graphs)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", ost.graph_pad->owner->position);
            av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost.file_index, ost.index,
                   ost.enc ? ost.enc->name : "?");
            continue;
        }
        const InputStreamState* ist = source_stream(ost);
        if (!ist)
            continue;
        av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index, ost.file_index,
               ost.index);
        // Shown just when the stream is synchronised to another input stream than its source.
        if (ost.sync_ist && ost.sync_ist != ist)
            av_log(nullptr, AV_LOG_INFO, " [sync #%d:%d]", ost.sync_ist->file_index, ost.sync_ist->st->index);
        if (ost.stream_copy) {
            av_log(nullptr, AV_LOG_INFO, " (copy)");
        } else {
            // Finds the names of a coder and its format; both are "?" without a codec. If the two
            // are equal, the coder is the library's own and is shown as "native": "aac" gives "aac
            // (native)", while libx264 gives "h264 (libx264)".
            auto names = [](const AVCodec* codec, const char*& coder_name, const char*& codec_name) {
                coder_name = "?";
                codec_name = "?";
                if (!codec)
                    return;
                coder_name = codec->name;
                if (const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->id))
                    codec_name = desc->name;
                if (!std::strcmp(coder_name, codec_name))
                    coder_name = "native";
            };
            const char *decoder_name, *in_codec_name, *encoder_name, *out_codec_name;
            names(ist->dec, decoder_name, in_codec_name);
            names(ost.enc, encoder_name, out_codec_name);
            av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", in_codec_name, decoder_name, out_codec_name,
                   encoder_name);
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

// Describes the RTP outputs in one session description and writes it to the configured file, or to
// standard output if none is set. Outputs of other formats are left out, and without an RTP output
// nothing is written.
void write_sdp()
{
    EngineState& state = engine_state();
    EngineSettings& settings = engine_settings();
    std::vector<AVFormatContext*> contexts;
    for (auto& of : state.output_files)
        if (!std::strcmp(of->ctx->oformat->name, "rtp"))
            contexts.push_back(of->ctx.get());
    if (contexts.empty())
        return;
    // The vector starts zeroed, so it holds a terminated text from the beginning.
    std::vector<char> sdp(16384);
    av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp.data(), static_cast<int>(sdp.size()));
    if (settings.sdp_file.empty()) {
        std::printf("SDP:\n%s\n", sdp.data());
        // Flushed at once, because a receiver may wait for this text before the stream can be
        // read.
        std::fflush(stdout);
        return;
    }
    AVIOContext* io = nullptr;
    if (avio_open2(&io, settings.sdp_file.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", settings.sdp_file.c_str());
    } else {
        // Closes the file at the end of the block, after the text is written.
        IoContextPtr holder(io);
        avio_printf(io, "SDP:\n%s", sdp.data());
    }
    // Emptied whether or not the file could be opened, so a later call does not go for the same
    // file again.
    settings.sdp_file.clear();
}

// Runs the whole set-up once per run and returns 0 or a negative code. After the parameter step, a
// stage runs just if the ones before it succeeded, so a deferred failure falls through to the dump
// and its message.
int setup_transcoding()
{
    EngineState& state = engine_state();
    std::string error;
    int ret = 0;

    // A graph with a single input gives its outputs that input as their source.
    for (auto& graph : state.graph_filters) {
        if (graph->input_pads.size() != 1)
            continue;
        for (auto& pad : graph->output_pads) {
            // A pad may have no stream attached, and a source that is already known is kept.
            if (!pad->stream || pad->stream->source_index >= 0)
                continue;
            // source_index is a position in the list, while the pad holds a pointer, so the list
            // is searched for the matching record.
            for (int i = static_cast<int>(state.input_streams.size()) - 1; i >= 0; --i) {
                if (state.input_streams[i].get() == graph->input_pads[0]->stream) {
                    pad->stream->source_index = i;
                    break;
                }
            }
        }
    }

    for (auto& file : state.input_files) {
        if (!file->rate_emulation)
            continue;
        // Marks the start of the clock, in microseconds, for streams that are to be read at their
        // natural speed.
        for (int i = 0; i < file->stream_count; ++i)
            state.input_streams[file->first_stream_index + i]->rate_emulation_start = av_gettime_relative();
    }

    // An unknown duration is stored as 0, which the progress display treats
    // as "no percentage" rather than dividing by it.
    for (auto& file : state.input_files) {
        const std::int64_t duration = file->ctx->duration;
        // The container's duration is in microseconds: 215700000 gives 215. AV_NOPTS_VALUE is
        // negative, so it takes the 0 branch together with a real 0.
        const std::int64_t seconds = duration > 0 ? duration / 1000000 : 0;
        platform::conversion_control().duration_seconds.store(static_cast<std::int32_t>(std::min<std::int64_t>(seconds, INT32_MAX)));
    }

    bool report_at_once = false;
    for (auto& ost : state.output_streams) {
        // Stops at the first stream that fails; the ones behind it stay without parameters, which
        // is why no encoder is opened after a failure.
        ret = init_output_stream_parameters(*ost, error, report_at_once);
        if (ret < 0)
            break;
    }
    // The reason has already been logged or has no text, so the dump and the final message are
    // skipped.
    if (ret < 0 && report_at_once)
        return ret;
    // Filters that silently drop what they cannot find would make a song
    // with a missing channel; better no output than a wrong one.
    if (ret >= 0) {
        // Has to follow the loop above, which builds the simple graphs; before that they have no
        // library graph to look into. The check logs its own message, so it returns directly.
        for (auto& graph : state.graph_filters) {
            ret = check_graph_channel_references(*graph);
            if (ret < 0)
                return ret;
        }
    }

    if (ret >= 0) {
        for (auto& ost : state.output_streams) {
            ret = open_encoder(*ost, error);
            if (ret < 0)
                break;
        }
    }

    if (ret >= 0) {
        for (std::size_t i = 0; i < state.input_streams.size(); ++i) {
            // The opened encoders are closed by the clean-up with their records.
            ret = open_decoder(static_cast<int>(i), error);
            if (ret < 0)
                break;
        }
    }

    // Stays true just if every output is RTP; a single other format clears it. A configured SDP
    // file asks for the description regardless.
    bool want_sdp = true;
    if (ret >= 0) {
        for (auto& file : state.input_files) {
            AVFormatContext* ic = file->ctx.get();
            for (unsigned p = 0; p < ic->nb_programs; ++p) {
                AVProgram* program = ic->programs[p];
                // A program is dropped unless at least one of its streams is in use, so the
                // demuxer need not deliver what nobody reads.
                AVDiscard discard = AVDISCARD_ALL;
                for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
                    const unsigned index = program->stream_index[k];
                    // The bound comes first: an index at or beyond stream_count has no record in
                    // input_streams and would reach into those of the next file.
                    if (static_cast<int>(index) < file->stream_count &&
                        !state.input_streams[file->first_stream_index + index]->discarded) {
                        discard = AVDISCARD_DEFAULT;
                        break;
                    }
                }
                program->discard = discard;
            }
        }
        for (std::size_t i = 0; i < state.output_files.size(); ++i) {
            OutputFileState& of = *state.output_files[i];
            // Set before the header is written, so that a write that blocks, for example on a
            // network target, can be interrupted.
            of.ctx->interrupt_callback = engine_interrupt_callback();
            const int header = avformat_write_header(of.ctx.get(), of.opts.out());
            if (header < 0) {
                error = format_text("Could not write header for output file #%d (incorrect codec parameters ?): %s",
                                    static_cast<int>(i), library_error_text(header).c_str());
                // The caller gets a uniform code; the library's own reason is kept in the error
                // text.
                ret = AVERROR(EINVAL);
                break;
            }
            if (std::strcmp(of.ctx->oformat->name, "rtp"))
                want_sdp = false;
        }
    }

    // Runs after a deferred failure too, so that the log shows the files and streams as far as
    // they were set up.
    for (std::size_t i = 0; i < state.output_files.size(); ++i)
        av_dump_format(state.output_files[i]->ctx.get(), static_cast<int>(i), state.output_files[i]->ctx->url, 1);
    dump_stream_mapping();

    // Logged last, below the mapping, so the reason is the final thing the user reads.
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s\n", error.c_str());
        return ret;
    }
    if (!engine_settings().sdp_file.empty() || want_sdp)
        write_sdp();
    // Reached just when the headers of all outputs are written; the failure paths return before
    // it.
    state.setup_done = 1;
    return 0;
}

}  // namespace cantora::engine
