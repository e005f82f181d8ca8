/*
 * Turns a sample description into a finished program stream. write_sample checks the description,
 * opens an encoder and an output stream for each video and audio entry, writes the header, then
 * calls encode_step until the encoders are drained, and ends with the trailer and a checked close.
 * A Stream carries one entry's encoder, reusable frame and position through these steps, and its
 * position decides which stream is fed next. Pictures and sounds are computed from the frame or
 * sample number alone, unless a track brings its own signal. Failures travel upwards as message
 * strings, where an empty one means success, and an Output object cleans up on the way out.
 */
#include "mksample/sample.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace cantora::mksample {

namespace {

using engine::CodecContextPtr;
using engine::library_error_text;
using engine::FramePtr;
using engine::PacketPtr;

// Owns the output context and its file; removes the file unless kept.
class Output {
public:
    // The context goes first, so that it has let go of the file before the removal.
    ~Output()
    {
        ctx_.reset();
        if (created_ && !keep_)
            std::remove(path_.c_str());
    }
    engine::OutputContextPtr ctx_;
    std::string path_;
    // Becomes true after avio_open succeeds. A failure before that point leaves a file that
    // already stood at the path untouched.
    bool created_ = false;
    // Set as the last step of write_sample, so an early return after the file was opened removes
    // it.
    bool keep_ = false;
};

// Encoder preferred for a codec name that has several (software first).
const AVCodec* find_encoder(const std::string& name, AVMediaType type)
{
    struct Preferred {
        const char* codec;
        const char* encoder;
    };
    static const Preferred preferred[] = {
        {"h264", "libx264"}, {"hevc", "libx265"}, {"mpeg4", "mpeg4"}, {"mp3", "libmp3lame"}};
    // A preferred encoder that this FFmpeg build lacks is no error: the search goes on below with
    // the plain name.
    for (const auto& p : preferred)
        if (name == p.codec)
            if (const AVCodec* c = avcodec_find_encoder_by_name(p.encoder); c && c->type == type)
                return c;
    // This also accepts encoder names such as "libx264". The type test stops an audio encoder from
    // being taken for a video stream, and the other way round.
    if (const AVCodec* c = avcodec_find_encoder_by_name(name.c_str()); c && c->type == type)
        return c;
    // Reached when no encoder bears the name itself. The descriptor turns the codec name into an
    // id, which the loop below matches against the registered encoders.
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name.c_str());
    if (!desc || desc->type != type)
        return nullptr;
    // A software encoder: hardware ones need devices that tests do not have.
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
        if (!av_codec_is_encoder(c) || c->id != desc->id)
            continue;
        if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID | AV_CODEC_CAP_EXPERIMENTAL))
            continue;
        return c;
    }
    return nullptr;
}

// Must agree with the list in write_sample's error message. It keeps other libavformat muxers out,
// whose needs the setup here does not consider.
bool known_format(const std::string& f)
{
    return f == "dvd" || f == "vob" || f == "mpeg" || f == "vcd";
}

// The state of one output stream. open_video or open_audio fills in the encoder, stream and frame,
// write_sample sets the range from next to end after the header is written, and encode_step moves
// next forward until the encoder is drained.
struct Stream {
    bool video = false;
    int index = 0;  // among streams of its kind
    // Belongs to the output context, so it must not be used after that is freed.
    AVStream* st = nullptr;
    CodecContextPtr enc;
    FramePtr frame;
    // For video this grows by 1 per step, for audio by the frame's sample count, so it can be
    // handed to the encoder as pts unchanged.
    int64_t next = 0;   // next frame's pts in enc->time_base (frames or samples)
    int64_t end = 0;    // pts at which input ends
    // Set once the null frame that ends the input has been sent, while finished waits for the
    // encoder to report its end.
    bool flushed = false;
    bool finished = false;
    // One entry per channel, which fill_audio relies on when it indexes by channel.
    std::vector<double> tones;
    std::function<double(int, std::int64_t, int)> signal;
    int64_t offset = 0;  // start offset in st->time_base
};

// ---------------------------------------------------------------- pictures

int triangle(int64_t t, int range)
{
    // Happens when the box is as large as the picture and has no room to move. It also keeps the
    // remainder below from dividing by zero.
    if (range <= 0)
        return 0;
    const int64_t period = 2 * static_cast<int64_t>(range);
    // Expects t of 0 or more. With range 3, t = 0 to 6 gives 0, 1, 2, 3, 2, 1, 0, so both ends are
    // reached and the motion has no jump.
    const int64_t p = t % period;
    return static_cast<int>(p < range ? p : period - p);
}

// Paints frame n of video stream v: a drifting diagonal gradient, a bouncing
// chequered box and moving colour ramps, all integer arithmetic.
void paint_picture(AVFrame* f, int64_t n, int v)
{
    const int w = f->width;
    const int h = f->height;
    const int dir = v % 2 == 0 ? 1 : -1;
    // Odd streams drift the other way, which makes the first term negative. A negative sum would
    // give a negative remainder below and luma values under 16.
    const int64_t shift = 3 * n * dir + 4096 * 1024;  // keep positive
    for (int y = 0; y < h; ++y) {
        uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int x = 0; x < w; ++x) {
            // g runs from 0 to 439 and is folded to 0 to 219, so luma stays within 16 to 235. Both
            // 219 and 220 give 235, and 439 and 0 give 16, so the gradient has no hard edge where
            // it wraps.
            const int64_t g = (x + y / 2 + shift) % 440;
            row[x] = static_cast<uint8_t>(16 + (g < 220 ? g : 439 - g));
        }
    }
    // The box is a quarter of the picture in each direction but at least 8 pixels. In a picture
    // smaller than that, the std::min limits in the loops keep the writes inside.
    const int bw = std::max(8, w / 4);
    const int bh = std::max(8, h / 4);
    const int bx = triangle(7 * n + 31 * v, std::max(0, w - bw));
    const int by = triangle(5 * n + 17 * v, std::max(0, h - bh));
    for (int y = by; y < std::min(h, by + bh); ++y) {
        uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        for (int x = bx; x < std::min(w, bx + bw); ++x) {
            // Cells are 8 pixels wide and high. The n / 6 term swaps light and dark every 6
            // frames.
            const int cell = ((x - bx) / 8 + (y - by) / 8 + static_cast<int>(n / 6)) & 1;
            // The dark cells get a fine texture with values from 35 to 66.
            row[x] = static_cast<uint8_t>(cell ? 225 : 35 + ((x * 7 + y * 3) & 31));
        }
    }
    // The 4:2:0 chroma planes have half the size, rounded up: a width of 5 needs 3 chroma samples.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    for (int y = 0; y < ch; ++y) {
        uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
        uint8_t* vv = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
        for (int x = 0; x < cw; ++x) {
            // The mask limits the ramp to 0 to 127, so chroma stays within 64 to 191. It does so
            // for negative sums too, which the line for the other plane can produce.
            u[x] = static_cast<uint8_t>(64 + ((x + 2 * n + 40 * v) & 127));
            vv[x] = static_cast<uint8_t>(64 + ((y + 3 * n * dir + 512 + 70 * v) & 127));
        }
    }
}

// ---------------------------------------------------------------- sounds

constexpr double kAmplitude = 0.4;

// Fills the whole frame, whose format, layout and sample count must be set and whose buffer must
// be writable. The position comes in as a sample number, so successive frames join without a break
// in phase.
void fill_audio(AVFrame* f, int64_t first_sample, const Stream& stream)
{
    const int channels = f->ch_layout.nb_channels;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    // Planar and interleaved variants differ in where a sample lies, not in how it is stored, so
    // the switch below needs just the packed names.
    const AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
    const double rate = f->sample_rate;
    for (int c = 0; c < channels; ++c) {
        uint8_t* base = planar ? f->data[c] : f->data[0];
        for (int i = 0; i < f->nb_samples; ++i) {
            // fmod keeps the phase argument small, so every sample is exact
            // to the bit whatever the position in the file.
            const int64_t n = first_sample + i;
            // For 300 Hz at 48000 Hz a cycle is 160 samples: n = 40 gives 0.25, the top of the
            // sine, and so s = 0.4.
            const double cycles = std::fmod(static_cast<double>(n) * stream.tones[c] / rate, 1.0);
            // The clamp keeps a caller's signal from overflowing the integer formats below. The
            // built-in sine stays within 0.4 and needs none.
            const double s = stream.signal ? std::clamp(stream.signal(c, n, f->sample_rate), -1.0, 1.0)
                                           : kAmplitude * std::sin(2.0 * std::numbers::pi * cycles);
            // Interleaved samples of one instant lie side by side: in stereo, i = 3 and c = 1
            // gives index 7.
            const int idx = planar ? i : i * channels + c;
            switch (packed) {
            case AV_SAMPLE_FMT_U8:
                // Unsigned 8-bit sound is centred on 128, so -1 to 1 becomes 1 to 255.
                base[idx] = static_cast<uint8_t>(std::lrint(128.0 + 127.0 * s));
                break;
            case AV_SAMPLE_FMT_S16:
                reinterpret_cast<int16_t*>(base)[idx] = static_cast<int16_t>(std::lrint(32767.0 * s));
                break;
            case AV_SAMPLE_FMT_S32:
                reinterpret_cast<int32_t*>(base)[idx] = static_cast<int32_t>(std::lrint(2147483647.0 * s));
                break;
            case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float*>(base)[idx] = static_cast<float>(s);
                break;
            case AV_SAMPLE_FMT_DBL:
                reinterpret_cast<double*>(base)[idx] = s;
                break;
            default:
                break;
            }
        }
    }
}

// Must list the same formats as the switch in fill_audio. One accepted here but missing there
// would leave the frame's samples unset.
bool supported_sample_format(AVSampleFormat f)
{
    switch (av_get_packed_sample_fmt(f)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_DBL:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- setup

std::string describe(const Stream& s)
{
    // Indices count from 0, messages from 1: audio index 0 reads "audio track 1".
    return std::string(s.video ? "video " : "audio track ") + std::to_string(s.index + 1);
}

// Copies what the encoder tells about its buffer (VBV size, rates) to the
// stream, where the MPEG muxers look for it.
std::string copy_coded_side_data(const AVCodecContext* enc, AVStream* st)
{
#if LIBAVCODEC_VERSION_MAJOR < 61
    for (int i = 0; i < enc->nb_coded_side_data; ++i) {
        const AVPacketSideData& sd = enc->coded_side_data[i];
        uint8_t* dst = av_stream_new_side_data(st, sd.type, sd.size);
        // The new block belongs to the stream, and the encoder keeps its own, hence the copy
        // below.
        if (!dst)
            return "out of memory";
        std::memcpy(dst, sd.data, sd.size);
    }
#else
    (void)enc;
    (void)st;
#endif
    return {};
}

// Opens the stream's encoder, then adds its stream to the output with the
// encoder's parameters, time base and buffer side data.
std::string open_encoder_and_stream(AVFormatContext* oc, const AVCodec* codec, Stream& s,
                                    engine::Dictionary options = {})
{
    AVCodecContext* c = s.enc.get();
    // The encoder is opened before its parameters are copied, because opening fills in values such
    // as the codec's header data. Everything set on the context must be in place by now.
    int err = avcodec_open2(c, codec, options.out());
    if (err < 0)
        return describe(s) + ": cannot open encoder " + codec->name + ": " + library_error_text(err);
    s.st = avformat_new_stream(oc, nullptr);
    if (!s.st)
        return "out of memory";
    if ((err = avcodec_parameters_from_context(s.st->codecpar, c)) < 0)
        return describe(s) + ": " + library_error_text(err);
    // A request to the muxer, which may choose another time base when the header is written.
    // encode_step therefore rescales to the stream's value.
    s.st->time_base = c->time_base;
    return copy_coded_side_data(c, s.st);
}

// Checks the description before allocating the encoder, then configures and opens it and prepares
// the one frame that paint_picture draws into again and again.
std::string open_video(AVFormatContext* oc, const VideoSpec& spec, Stream& s)
{
    const std::string what = describe(s);
    const AVCodec* codec = find_encoder(spec.codec, AVMEDIA_TYPE_VIDEO);
    if (!codec)
        return what + ": no video encoder for codec '" + spec.codec + "' in this FFmpeg";
    if (spec.width <= 0 || spec.height <= 0 || spec.width > 8192 || spec.height > 8192)
        return what + ": bad size " + std::to_string(spec.width) + "x" + std::to_string(spec.height);
    if (spec.frame_rate.num <= 0 || spec.frame_rate.den <= 0)
        return what + ": bad frame rate";
    if (spec.sample_aspect.num <= 0 || spec.sample_aspect.den <= 0)
        return what + ": bad sample aspect ratio";
    // An encoder without a format list does not say what it takes, so it is let through and
    // avcodec_open2 has the last word.
    bool has_yuv420 = !codec->pix_fmts;
    for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p)
        has_yuv420 = has_yuv420 || *p == AV_PIX_FMT_YUV420P;
    if (!has_yuv420)
        return what + ": encoder " + codec->name + " does not take yuv420p pictures";

    s.enc.reset(avcodec_alloc_context3(codec));
    if (!s.enc)
        return "out of memory";
    AVCodecContext* c = s.enc.get();
    const AVRational rate{spec.frame_rate.num, spec.frame_rate.den};
    const AVRational sar{spec.sample_aspect.num, spec.sample_aspect.den};
    c->width = spec.width;
    c->height = spec.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->framerate = rate;
    // One tick per frame, so the frame number serves directly as pts.
    c->time_base = av_inv_q(rate);
    c->sample_aspect_ratio = sar;
    c->gop_size = av_cmp_q(rate, AVRational{25, 1}) == 0 ? 12 : 15;
    const bool mpeg12 = codec->id == AV_CODEC_ID_MPEG1VIDEO || codec->id == AV_CODEC_ID_MPEG2VIDEO;
    // Other codecs get no B-frames, so their packets come out in display order.
    c->max_b_frames = mpeg12 ? 2 : 0;
    const double pixels_per_second = double(spec.width) * spec.height * av_q2d(rate);
    // VCD: constant 1150 kbit/s, as the standard wants.
    const bool vcd = std::strcmp(oc->oformat->name, "vcd") == 0;
    if (vcd && codec->id == AV_CODEC_ID_MPEG1VIDEO) {
        // Equal target, minimum and maximum make the rate constant.
        c->bit_rate = c->rc_max_rate = c->rc_min_rate = 1150000;
        c->rc_buffer_size = 40 * 1024 * 8;
    } else {
        // Half a bit per pixel, rounded to whole kbit/s and kept within 200 kbit/s to 8 Mbit/s.
        // 720x576 at 25 fps gives 10368000 pixels per second and 5184000 bit/s.
        c->bit_rate = std::clamp<int64_t>(std::llround(pixels_per_second * 0.5 / 1000.0) * 1000, 200000, 8000000);
        // The MPEG muxers want to know the decoder buffer of every video.
        c->rc_max_rate = codec->id == AV_CODEC_ID_MPEG2VIDEO ? 9000000 : 2 * c->bit_rate;
        c->rc_buffer_size = 224 * 1024 * 8;
    }
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    c->thread_count = 1;  // the same bytes on every machine
    // Such containers keep the codec headers apart from the packets. The encoder has to know this
    // before it is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    engine::Dictionary options;
    if (std::strcmp(codec->name, "libx264") == 0)
        options.set("preset", "veryfast");
    if (auto msg = open_encoder_and_stream(oc, codec, s, std::move(options)); !msg.empty())
        return msg;
    // Rate and aspect are repeated on the stream, where the muxer can read them when write_sample
    // writes the header.
    s.st->avg_frame_rate = rate;
    s.st->r_frame_rate = rate;
    s.st->sample_aspect_ratio = sar;
    s.st->codecpar->sample_aspect_ratio = sar;

    s.frame.reset(av_frame_alloc());
    if (!s.frame)
        return "out of memory";
    // av_frame_get_buffer works out the plane sizes from format, width and height, so these must
    // be set first.
    s.frame->format = c->pix_fmt;
    s.frame->width = c->width;
    s.frame->height = c->height;
    s.frame->sample_aspect_ratio = sar;
    if (const int err = av_frame_get_buffer(s.frame.get(), 0); err < 0)
        return what + ": " + library_error_text(err);
    return {};
}

// The choice depends on codec, rate and channel count; codecs not named here get 64 kbit/s per
// channel.
int64_t audio_bit_rate(AVCodecID id, int rate, int channels)
{
    if (id == AV_CODEC_ID_MP2) {
        // Layer II has a lower range of bit rates below 32000 Hz, ending at 160 kbit/s, so 224000
        // is not possible there.
        if (rate < 32000)
            return channels == 1 ? 64000 : 128000;
        return channels == 1 ? 128000 : 224000;
    }
    if (id == AV_CODEC_ID_AC3) {
        if (channels > 2)  // at lower rates frames grow past what a muxer buffers
            return rate >= 48000 ? 448000 : 320000;
        return channels == 1 ? 96000 : 192000;
    }
    return 64000LL * channels;
}

// Works like open_video, with more to settle first: the tones, the rate, the channel layout and a
// sample format that both the encoder and fill_audio can handle.
std::string open_audio(AVFormatContext* oc, const AudioTrackSpec& spec, Stream& s)
{
    const std::string what = describe(s);
    const AVCodec* codec = find_encoder(spec.codec, AVMEDIA_TYPE_AUDIO);
    if (!codec)
        return what + ": no audio encoder for codec '" + spec.codec + "' in this FFmpeg";
    if (spec.channels <= 0 || spec.channels > 8)
        return what + ": bad channel count " + std::to_string(spec.channels);
    if (spec.sample_rate <= 0)
        return what + ": bad sample rate " + std::to_string(spec.sample_rate);
    // Fewer tones than channels are fine, as track_tones fills the gaps. More would be dropped
    // without notice, so they are refused.
    if (spec.tones_hz.size() > static_cast<size_t>(spec.channels))
        return what + ": " + std::to_string(spec.tones_hz.size()) + " tones for " +
               std::to_string(spec.channels) + " channels";
    s.tones = track_tones(spec, s.index);
    s.signal = spec.signal;
    // Written as !(t > 0.0) so that NaN is refused too. At 48000 Hz a tone must be below 21600 Hz.
    // The test also applies when a signal replaces the tones.
    for (double t : s.tones)
        if (!(t > 0.0) || t >= 0.45 * spec.sample_rate)
            return what + ": tone " + std::to_string(t) + " Hz does not fit sample rate " +
                   std::to_string(spec.sample_rate);

    // A null list means the encoder names no restriction. Otherwise the list ends with 0, and its
    // rates are collected for the message.
    if (codec->supported_samplerates) {
        bool ok = false;
        std::string list;
        for (const int* r = codec->supported_samplerates; *r; ++r) {
            ok = ok || *r == spec.sample_rate;
            list += (list.empty() ? "" : ", ") + std::to_string(*r);
        }
        if (!ok)
            return what + ": " + codec->name + " cannot code " + std::to_string(spec.sample_rate) +
                   " Hz (it takes " + list + ")";
    }
    // The layout may own memory, so each return from here until it has been copied to the encoder
    // releases it first.
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, spec.channels);
    if (codec->ch_layouts) {
        bool ok = false;
        for (const AVChannelLayout* l = codec->ch_layouts; l->nb_channels; ++l)
            ok = ok || av_channel_layout_compare(l, &layout) == 0;
        if (!ok) {
            av_channel_layout_uninit(&layout);
            return what + ": " + codec->name + " cannot code " + std::to_string(spec.channels) + " channels";
        }
    }
    // Takes the first format in the encoder's own order that fill_audio can write. Without a
    // format list nothing is chosen and the encoder is refused.
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
        if (supported_sample_format(*f)) {
            fmt = *f;
            break;
        }
    if (fmt == AV_SAMPLE_FMT_NONE) {
        av_channel_layout_uninit(&layout);
        return what + ": encoder " + codec->name + " takes no sample format this tool makes";
    }

    s.enc.reset(avcodec_alloc_context3(codec));
    if (!s.enc) {
        av_channel_layout_uninit(&layout);
        return "out of memory";
    }
    AVCodecContext* c = s.enc.get();
    c->sample_fmt = fmt;
    c->sample_rate = spec.sample_rate;
    int err = av_channel_layout_copy(&c->ch_layout, &layout);
    // Released before err is looked at, so success and failure need no separate cleanup.
    av_channel_layout_uninit(&layout);
    if (err < 0)
        return what + ": " + library_error_text(err);
    c->bit_rate = audio_bit_rate(codec->id, spec.sample_rate, spec.channels);
    // One tick per sample, so pts values count samples.
    c->time_base = AVRational{1, spec.sample_rate};
    c->flags |= AV_CODEC_FLAG_BITEXACT;
    c->thread_count = 1;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (auto msg = open_encoder_and_stream(oc, codec, s); !msg.empty())
        return msg;

    s.frame.reset(av_frame_alloc());
    if (!s.frame)
        return "out of memory";
    s.frame->format = c->sample_fmt;
    s.frame->sample_rate = c->sample_rate;
    // Known only after the encoder was opened. A frame_size of 0 means that it takes frames of
    // varying length, and 1024 samples is then used.
    s.frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
    if ((err = av_channel_layout_copy(&s.frame->ch_layout, &c->ch_layout)) < 0)
        return what + ": " + library_error_text(err);
    if ((err = av_frame_get_buffer(s.frame.get(), 0)) < 0)
        return what + ": " + library_error_text(err);
    return {};
}

// Sends the next frame of s (or the flush) and writes whatever comes out.
std::string encode_step(AVFormatContext* oc, Stream& s, AVPacket* pkt)
{
    AVCodecContext* c = s.enc.get();
    int err = 0;
    if (s.next < s.end) {
        // The encoder may still hold the buffer of the last frame. This gives the frame a buffer
        // of its own in that case, so painting does not change a picture still waiting to be
        // coded.
        if ((err = av_frame_make_writable(s.frame.get())) < 0)
            return describe(s) + ": " + library_error_text(err);
        AVFrame* f = s.frame.get();
        f->pts = s.next;
        if (s.video) {
            paint_picture(f, s.next, s.index);
            s.next += 1;
        } else {
            fill_audio(f, s.next, s);
            s.next += f->nb_samples;
        }
        err = avcodec_send_frame(c, f);
    } else {
        // A null frame tells the encoder that the input has ended. The packets it held back, for
        // B-frames for instance, then come out in the loop below.
        err = avcodec_send_frame(c, nullptr);
        s.flushed = true;
    }
    if (err < 0)
        return describe(s) + ": encoding failed: " + library_error_text(err);
    // Taking packets until the encoder asks for more input leaves it ready to accept the next
    // frame, so avcodec_send_frame need not be retried. One frame can yield no packet or several.
    for (;;) {
        err = avcodec_receive_packet(c, pkt);
        if (err == AVERROR(EAGAIN))
            return {};
        if (err == AVERROR_EOF) {
            s.finished = true;
            return {};
        }
        if (err < 0)
            return describe(s) + ": encoding failed: " + library_error_text(err);
        // From encoder ticks to the stream's: with 1/25 and 1/90000, frame 1 becomes 3600.
        av_packet_rescale_ts(pkt, c->time_base, s.st->time_base);
        if (pkt->pts != AV_NOPTS_VALUE)
            pkt->pts += s.offset;
        if (pkt->dts != AV_NOPTS_VALUE)
            pkt->dts += s.offset;
        pkt->stream_index = s.st->index;
        // This call takes over the packet's data and leaves pkt blank, so it can be used again
        // without an unref.
        if ((err = av_interleaved_write_frame(oc, pkt)) < 0)
            return describe(s) + ": cannot write packet: " + library_error_text(err);
    }
}

}  // namespace

double default_tone_hz(int track, int channel, int channels)
{
    // Channel 3 is the low-frequency one in the default 5.1 layout.
    if (channels == 6 && channel == 3)
        return 100.0 + 20.0 * track;
    // A track spans 8 steps of 200 Hz: channel 7 of track 0 gets 1700 Hz and track 1 starts at
    // 1900 Hz, so up to 8 channels do not run into the next track's tones.
    return 300.0 + 200.0 * (8.0 * track + channel);
}

std::vector<double> track_tones(const AudioTrackSpec& track, int track_index)
{
    std::vector<double> tones;
    // With tones {440} and two channels, track 0 gets 440 and 500 Hz. Entries beyond the channel
    // count are ignored here.
    for (int c = 0; c < track.channels; ++c)
        tones.push_back(c < static_cast<int>(track.tones_hz.size()) ? track.tones_hz[c]
                                                                     : default_tone_hz(track_index, c, track.channels));
    return tones;
}

// The steps depend on their order: encoders are opened before the file, the file before the
// header, and the stream ranges are set after it. The description is checked first, before
// anything is allocated.
std::string write_sample(const SampleSpec& spec, const std::string& path)
{
    if (!known_format(spec.format))
        return "unknown format '" + spec.format + "' (use dvd, vob, mpeg or vcd)";
    // The negated comparisons here and below also refuse NaN, which would pass a plain test for
    // values that are too small.
    if (!(spec.duration_seconds > 0.0) || spec.duration_seconds > 3600.0)
        return "duration must be more than 0 and at most 3600 seconds";
    if (!(spec.start_offset_seconds >= 0.0) || spec.start_offset_seconds > 1000.0)
        return "start offset must be between 0 and 1000 seconds";
    if (spec.videos.empty() && spec.audio.empty())
        return "a sample needs at least one stream";
    // A start equal to the sample's duration is refused, as the track would have no room. One that
    // runs past the end is accepted and cut off there later.
    for (const AudioTrackSpec& track : spec.audio)
        if (!(track.start_seconds >= 0.0) || track.start_seconds >= spec.duration_seconds
            || !(track.duration_seconds >= 0.0))
            return "an audio track must start within the sample and last 0 or more seconds";
    if (path.empty())
        return "no output path";

    // Declared ahead of the work that can fail, so that its destructor cleans up on the returns
    // below.
    Output out;
    out.path_ = path;
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, spec.format.c_str(), path.c_str());
    out.ctx_.reset(raw);
    if (err < 0 || !out.ctx_)
        return "cannot set up format " + spec.format + ": " + library_error_text(err);
    AVFormatContext* oc = out.ctx_.get();
    oc->flags |= AVFMT_FLAG_BITEXACT;

    // Sized once and not resized afterwards, so the references and pointers to its elements stay
    // valid.
    std::vector<Stream> streams(spec.videos.size() + spec.audio.size());
    for (size_t i = 0; i < spec.videos.size(); ++i) {
        streams[i].video = true;
        streams[i].index = static_cast<int>(i);
        if (auto msg = open_video(oc, spec.videos[i], streams[i]); !msg.empty())
            return msg;
    }
    for (size_t i = 0; i < spec.audio.size(); ++i) {
        Stream& s = streams[spec.videos.size() + i];
        s.index = static_cast<int>(i);
        if (auto msg = open_audio(oc, spec.audio[i], s); !msg.empty())
            return msg;
    }

    // Opening for writing empties an existing file, so this waits until the encoders are known to
    // work.
    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        err = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (err < 0)
            return "cannot write " + path + ": " + library_error_text(err);
        out.created_ = true;
    }
    AVDictionary* mux_opts = nullptr;
    // In microseconds: an offset of 2 s gives 2500000.
    av_dict_set_int(&mux_opts, "preload", std::llround((0.5 + spec.start_offset_seconds) * 1e6), 0);
    // The mux rates of the standards, as FFmpeg's -target presets set them,
    // when the streams fit; else the muxer works one out.
    int64_t total_rate = 0;
    // Read after the encoders were opened, so it includes changes they made to the requested
    // rates.
    for (const Stream& s : streams)
        total_rate += s.enc->bit_rate;
    if (spec.format == "dvd" && total_rate <= 9800000)
        av_dict_set_int(&mux_opts, "muxrate", 10080000, 0);
    else if (spec.format == "vcd" && total_rate <= 1380000)
        av_dict_set_int(&mux_opts, "muxrate", 1411200, 0);
    // Also in microseconds, and 0.2 s more than the preload, so the two must be changed together.
    oc->max_delay = static_cast<int>(std::llround((0.7 + spec.start_offset_seconds) * 1e6));
    err = avformat_write_header(oc, &mux_opts);
    // avformat_write_header leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&mux_opts);
    if (err < 0)
        return "cannot start " + spec.format + " file " + path + ": " + library_error_text(err);

    for (Stream& s : streams) {
        const AVCodecContext* c = s.enc.get();
        // The time base can change in write_header.
        s.offset = 0;
        if (s.video) {
            // 2 s at 25 fps gives 50 frames. A very short duration still gives one.
            s.end = std::max<int64_t>(1, std::llround(spec.duration_seconds * av_q2d(c->framerate)));
        } else {
            const AudioTrackSpec& track = spec.audio[static_cast<size_t>(s.index)];
            const double end_seconds = track.duration_seconds > 0.0
                                           ? std::min(spec.duration_seconds, track.start_seconds + track.duration_seconds)
                                           : spec.duration_seconds;
            const int64_t per_frame = s.frame->nb_samples;
            // Rounded down to a whole frame: a start of 0.1 s at 48000 Hz is sample 4800, which
            // becomes 4608 with frames of 1152.
            s.next = std::llround(track.start_seconds * c->sample_rate) / per_frame * per_frame;
            const int64_t samples = std::llround(end_seconds * c->sample_rate);
            // Rounded up, as fill_audio writes full frames: 2 s at 48000 Hz is 96000 samples, or
            // 84 frames of 1152 and so 96768. At least one frame is made.
            s.end = std::max<int64_t>(s.next + per_frame, (samples + per_frame - 1) / per_frame * per_frame);
        }
    }

    PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return "out of memory";
    for (;;) {
        // The stream whose next input lies earliest goes next.
        Stream* next = nullptr;
        // A stream at its end but not yet flushed still takes part, and its turn then sends the
        // flush. On a tie the earlier stream wins. Video frame 1 at 0.04 s, for example, waits for
        // audio sample 1152 at 0.024 s. Feeding in time order keeps the interleaving queue in the
        // muxer short.
        for (Stream& s : streams) {
            if (s.finished)
                continue;
            if (!next)
                next = &s;
            else if (!s.flushed && (next->flushed ||
                                    av_compare_ts(s.next, s.enc->time_base, next->next, next->enc->time_base) < 0))
                next = &s;
        }
        if (!next)
            break;
        if (auto msg = encode_step(oc, *next, pkt.get()); !msg.empty())
            return msg;
    }

    // Comes after the encoders are drained, since no packet may follow the trailer.
    if ((err = av_write_trailer(oc)) < 0)
        return "cannot finish " + path + ": " + library_error_text(err);
    if (oc->pb) {
        // Writes are buffered, so a full disk may show up only here. Checking the flush and the
        // close keeps a cut-off file from being reported as a success.
        avio_flush(oc->pb);
        if (oc->pb->error < 0)
            return "cannot write " + path + ": " + library_error_text(oc->pb->error);
        if ((err = avio_closep(&oc->pb)) < 0)
            return "cannot close " + path + ": " + library_error_text(err);
    }
    out.keep_ = true;
    return {};
}

}  // namespace cantora::mksample
