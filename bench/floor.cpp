// floor: the codec work of one song conversion and nothing else — the
// physical floor against which cantora-engine is measured.
//
//   bench_floor --target pal-dvd|pal-vcd|ntsc-dvd|ntsc-vcd
//               [--aspect 4:3|16:9] [--tracks left-right|right-left] INPUT
//
// It demuxes INPUT, decodes the video and scales it when the target size
// differs (bicubic, as the engine's scaler), encodes it with the encoder
// settings of the target preset, decodes the first two audio tracks, merges
// them and resamples in one step (the matrix the engine's merging graph
// gives: each output channel is the mean of one track's two channels), and
// encodes MP2 at 320k, 44100 Hz. Packets are dropped: nothing is written.
// Decoders and encoders open with threads "auto", as the engine's do; the
// counts the libraries chose are printed. Like the engine, one thread drives
// everything. Exit status 0 on success, 1 on bad usage or a media error.
#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cantora::engine;

// The deleter gets the pointer by value, so swr_free clears only this local copy; the owning
// unique_ptr resets its own pointer.
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
// Uninit only marks the pool for release. Buffers still referenced, by the encoder for instance,
// stay valid, and the pool goes when the last of them is returned, so the order in which Floor's
// members are destroyed does not matter here.
struct BufferPoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
struct AudioFifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// Used both for sizing the pool's buffers and for laying out the planes in them. The two uses must
// agree, or the planes could run past the end of a buffer.
constexpr int kPictureAlign = 64;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

// The encoder settings a disc target gives, with the job builder's audio.
struct TargetSettings {
    AVCodecID video_codec;
    int width, height;
    AVRational frame_rate;
    int gop;
    // Bits per second. Equal values, as for VCD, ask for a constant rate; a min_rate of 0 leaves
    // the rate free below max_rate.
    int64_t bit_rate, max_rate, min_rate;
    int buffer_size;
};

// Splits the name into a TV system and a disc kind: "ntsc-vcd" gives pal = false and "vcd", hence
// 352x240 at 30000/1001. For an unknown name it returns false and leaves out untouched.
bool target_settings(const std::string& target, TargetSettings& out)
{
    bool pal;
    std::string name;
    if (target.rfind("pal-", 0) == 0) {
        pal = true;
        name = target.substr(4);
    } else if (target.rfind("ntsc-", 0) == 0) {
        pal = false;
        name = target.substr(5);
    } else {
        return false;
    }
    const AVRational rate = pal ? AVRational{25, 1} : AVRational{30000, 1001};
    // Both lengths come to about 0.6 s between key pictures: 15 / 25, and 18 / 29.97.
    const int gop = pal ? 15 : 18;
    if (name == "vcd") {
        out = {AV_CODEC_ID_MPEG1VIDEO, 352, pal ? 288 : 240, rate, gop, 1150000, 1150000, 1150000, 327680};
        return true;
    }
    if (name == "dvd") {
        out = {AV_CODEC_ID_MPEG2VIDEO, 720, pal ? 576 : 480, rate, gop, 6000000, 9000000, 0, 1835008};
        return true;
    }
    return false;
}

// Prints the error and returns the exit status 1. The open_* methods and run report through it and
// return 0 or 1; the per-frame methods print nothing and return a negative library code, which run
// hands to fail. Keep the two conventions apart: a caller testing for < 0 would miss a 1.
int fail(const char* what, int err)
{
    std::fprintf(stderr, "floor: %s: %s\n", what, library_error_text(err).c_str());
    return 1;
}

// Meaningful only after avcodec_open2, when the library has replaced "auto" by a real count and
// chosen the kind of threading in active_thread_type.
const char* thread_kind(const AVCodecContext* c)
{
    if (c->thread_count <= 1)
        return "none";
    switch (c->active_thread_type) {
    case FF_THREAD_FRAME: return "frame";
    case FF_THREAD_SLICE: return "slice";
    default: return "none";
    }
}

// Returns null with err set on every failure, so the caller can test the pointer and pass err
// straight to fail.
CodecContextPtr open_decoder(const AVStream* st, int& err)
{
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        err = AVERROR_DECODER_NOT_FOUND;
        return nullptr;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) {
        err = AVERROR(ENOMEM);
        return nullptr;
    }
    if ((err = avcodec_parameters_to_context(ctx.get(), st->codecpar)) < 0)
        return nullptr;
    // Packets reach the decoder with timestamps in the stream's own time base, which the copied
    // codec parameters do not carry.
    ctx->pkt_timebase = st->time_base;
    Dictionary opts;
    opts.set("threads", "auto");
    if ((err = avcodec_open2(ctx.get(), codec, opts.out())) < 0)
        return nullptr;
    return ctx;
}

// An encoder context for the codec, not yet opened; codec is set to the
// encoder found.
CodecContextPtr alloc_encoder(AVCodecID id, const AVCodec*& codec, int& err)
{
    codec = avcodec_find_encoder(id);
    if (!codec) {
        err = AVERROR_ENCODER_NOT_FOUND;
        return nullptr;
    }
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        err = AVERROR(ENOMEM);
    return ctx;
}

// Decodes, converts and encodes in one push-driven chain: run reads a packet, decode_packet turns
// it into frames, and on_video_frame or on_audio_frame carries each frame on to send_to_encoder
// before the next packet is read. The stream indices, counters and clocks are never reset, so an
// object serves one run.
class Floor {
public:
    int run(const char* path, const std::string& target, AVRational aspect, bool swap_tracks);

private:
    int open_input(const char* path, bool swap_tracks);
    int open_video_encoder(const TargetSettings& t, AVRational aspect);
    int open_audio_chain();
    int on_video_frame(AVFrame* frame);
    int encode_video(AVFrame* frame);
    int on_audio_frame(int track, AVFrame* frame);
    int mix_available();
    int resample(const uint8_t* const* in, int count, bool flush);
    int send_to_encoder(AVCodecContext* enc, const AVFrame* frame);
    int drain_decoder(AVCodecContext* dec, int index);
    int decode_packet(int index, const AVPacket* pkt);

    InputContextPtr input_;
    int video_index_ = -1;
    // Entry 0 feeds the left output channel and entry 1 the right; audio_dec_ and track_fifo_ use
    // the same order.
    std::array<int, 2> audio_index_{-1, -1};
    CodecContextPtr video_dec_;
    std::array<CodecContextPtr, 2> audio_dec_;
    CodecContextPtr video_enc_;
    CodecContextPtr audio_enc_;
    SwsPtr scaler_;
    SwrPtr resampler_;
    // Decoded samples wait here until the other track has as many, since packets of the two tracks
    // arrive interleaved and their frames need not match in length.
    std::array<AudioFifoPtr, 2> track_fifo_;
    FramePtr decoded_;
    // Scaled pictures come from a pool, as a filter's do: the encoder keeps
    // references, and a recycled buffer costs no allocation.
    std::unique_ptr<AVBufferPool, BufferPoolDeleter> scaled_pool_;
    FramePtr scaled_;
    FramePtr audio_out_;
    PacketPtr packet_;
    PacketPtr encoded_;
    // Four plane pointers into mix_buffer_: the first track's two channels, then the second's.
    // They must be set again whenever mix_buffer_ is reallocated.
    std::vector<uint8_t*> mix_planes_;
    int mix_capacity_ = 0;
    // Samples per channel already in audio_out_, carried from one resample call to the next; below
    // the encoder's frame size between calls.
    int audio_filled_ = 0;
    // Counted in output samples, matching the encoder's 1/44100 time base. The input's audio
    // timestamps are not consulted.
    int64_t audio_pts_ = 0;
    // Number of pictures sent to the encoder and, at the same time, the next picture's timestamp
    // in units of one output frame.
    int64_t video_out_ = 0;
    int64_t video_in_ = 0;
    int64_t audio_frames_ = 0;
    int64_t video_bytes_ = 0;
    int64_t audio_bytes_ = 0;
    AVRational frame_rate_{};
    bool same_rate_ = true;
    std::vector<uint8_t> mix_buffer_;
};

int Floor::open_input(const char* path, bool swap_tracks)
{
    AVFormatContext* raw = nullptr;
    // On failure avformat_open_input frees the context itself, so input_ takes ownership only
    // after the check.
    int err = avformat_open_input(&raw, path, nullptr, nullptr);
    if (err < 0)
        return fail(path, err);
    input_.reset(raw);
    if ((err = avformat_find_stream_info(input_.get(), nullptr)) < 0)
        return fail("stream information", err);
    int audio_found = 0;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
        AVStream* st = input_->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // The first video stream and the first two audio streams are taken. The rest are marked
        // for discard, so the demuxer need not return their packets.
        if (type == AVMEDIA_TYPE_VIDEO && video_index_ < 0)
            video_index_ = static_cast<int>(i);
        else if (type == AVMEDIA_TYPE_AUDIO && audio_found < 2)
            audio_index_[audio_found++] = static_cast<int>(i);
        else
            st->discard = AVDISCARD_ALL;
    }
    if (video_index_ < 0 || audio_found < 2) {
        std::fprintf(stderr, "floor: %s needs a video stream and two audio tracks\n", path);
        return 1;
    }
    // Swapping the indices before the decoders are opened is enough: everything later goes by
    // position in audio_index_, so the matrix stays the same for both orders.
    if (swap_tracks)
        std::swap(audio_index_[0], audio_index_[1]);

    if (!(video_dec_ = open_decoder(input_->streams[video_index_], err)))
        return fail("video decoder", err);
    for (int k = 0; k < 2; ++k)
        if (!(audio_dec_[k] = open_decoder(input_->streams[audio_index_[k]], err)))
            return fail("audio decoder", err);
    return 0;
}

// Needs open_input first, since it reads the video decoder's size, pixel format and field order.
// It also decides whether frames must be scaled or repeated and dropped.
int Floor::open_video_encoder(const TargetSettings& t, AVRational aspect)
{
    const AVCodec* codec = nullptr;
    int err = 0;
    if (!(video_enc_ = alloc_encoder(t.video_codec, codec, err)))
        return fail("video encoder", err);
    AVCodecContext* enc = video_enc_.get();
    enc->width = t.width;
    enc->height = t.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = av_inv_q(t.frame_rate);
    enc->framerate = t.frame_rate;
    // The shape of one pixel, from the shape of the picture: 4:3 at 720x576 gives 4/3 * 576/720 =
    // 16/15, and 16:9 gives 64/45.
    enc->sample_aspect_ratio = av_mul_q(aspect, AVRational{t.height, t.width});
    enc->field_order = video_dec_->field_order;
    enc->bits_per_raw_sample = video_dec_->bits_per_raw_sample;
    enc->chroma_sample_location = video_dec_->chroma_sample_location;
    Dictionary opts;
    opts.set("threads", "auto");
    opts.set("g", std::to_string(t.gop).c_str());
    opts.set("b", std::to_string(t.bit_rate).c_str());
    opts.set("maxrate", std::to_string(t.max_rate).c_str());
    opts.set("minrate", std::to_string(t.min_rate).c_str());
    opts.set("bufsize", std::to_string(t.buffer_size).c_str());
    if ((err = avcodec_open2(enc, codec, opts.out())) < 0)
        return fail("video encoder", err);
    frame_rate_ = t.frame_rate;

    const AVCodecContext* dec = video_dec_.get();
    AVRational in_rate = input_->streams[video_index_]->avg_frame_rate;
    // Compared as fractions, so 50/2 equals 25/1. When it holds, on_video_frame sends each picture
    // exactly once and skips the rate arithmetic.
    same_rate_ = in_rate.num > 0 && av_cmp_q(in_rate, t.frame_rate) == 0;
    // A different pixel format alone also needs the scaler, even at the right size, because the
    // encoder was opened for YUV420P.
    if (dec->width != t.width || dec->height != t.height || dec->pix_fmt != AV_PIX_FMT_YUV420P) {
        scaler_.reset(sws_getContext(dec->width, dec->height, dec->pix_fmt, t.width, t.height, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_)
            return fail("scaler", AVERROR(EINVAL));
        const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, t.width, t.height, kPictureAlign);
        scaled_pool_.reset(av_buffer_pool_init(static_cast<std::size_t>(size), nullptr));
        scaled_.reset(av_frame_alloc());
        if (size < 0 || !scaled_pool_ || !scaled_)
            return fail("scaler", size < 0 ? size : AVERROR(ENOMEM));
    }
    return 0;
}

// Needs both audio decoders open. The encoder comes first because the resampler's output format
// and the size of audio_out_ are taken from the opened encoder.
int Floor::open_audio_chain()
{
    const AVCodec* codec = nullptr;
    int err = 0;
    if (!(audio_enc_ = alloc_encoder(AV_CODEC_ID_MP2, codec, err)))
        return fail("audio encoder", err);
    AVCodecContext* enc = audio_enc_.get();
    enc->sample_rate = 44100;
    enc->sample_fmt = AV_SAMPLE_FMT_S16;
    enc->time_base = AVRational{1, 44100};
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&enc->ch_layout, &stereo);
    Dictionary opts;
    opts.set("threads", "auto");
    opts.set("b", "320000");
    if ((err = avcodec_open2(enc, codec, opts.out())) < 0)
        return fail("audio encoder", err);

    const AVCodecContext* a = audio_dec_[0].get();
    const AVCodecContext* b = audio_dec_[1].get();
    // The samples are later read as two separate planes per track and passed to one resampler with
    // a single input rate and format, so interleaved, mono or mismatched tracks cannot go through
    // this chain.
    if (a->sample_rate != b->sample_rate || a->sample_fmt != b->sample_fmt || a->ch_layout.nb_channels != 2 ||
        b->ch_layout.nb_channels != 2 || !av_sample_fmt_is_planar(a->sample_fmt)) {
        std::fprintf(stderr, "floor: the two tracks must be planar stereo of one rate and format\n");
        return 1;
    }
    // The two tracks side by side are one four-channel input; the matrix
    // does the merge, the pan and (with the rate change) the resampling.
    AVChannelLayout quad = AV_CHANNEL_LAYOUT_4POINT0;
    SwrContext* raw = nullptr;
    err = swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &quad, a->sample_fmt,
                                  a->sample_rate, 0, nullptr);
    // Ownership is taken before err is looked at, so the early return below cannot leak a context.
    resampler_.reset(raw);
    if (err < 0)
        return fail("resampler", err);
    // One row for each output channel, one column for each input channel, hence the stride of 4.
    // Left is 0.5 * c0 + 0.5 * c1, right is 0.5 * c2 + 0.5 * c3; weights summing to 1 keep the
    // mean within full scale. The matrix must be set before swr_init, which would otherwise build
    // one from the channel layouts.
    const double matrix[2 * 4] = {0.5, 0.5, 0, 0, 0, 0, 0.5, 0.5};
    if ((err = swr_set_matrix(resampler_.get(), matrix, 4)) < 0 || (err = swr_init(resampler_.get())) < 0)
        return fail("resampler", err);
    for (auto& fifo : track_fifo_) {
        // 4096 is only the starting size; av_audio_fifo_write enlarges the fifo when one track
        // runs ahead of the other.
        fifo.reset(av_audio_fifo_alloc(a->sample_fmt, 2, 4096));
        if (!fifo)
            return fail("audio fifo", AVERROR(ENOMEM));
    }
    mix_planes_.assign(4, nullptr);

    audio_out_.reset(av_frame_alloc());
    if (!audio_out_)
        return fail("audio frame", AVERROR(ENOMEM));
    audio_out_->format = enc->sample_fmt;
    audio_out_->sample_rate = enc->sample_rate;
    // frame_size is known only once the encoder is open. The buffer allocated below holds exactly
    // one encoder frame, which resample fills piece by piece.
    audio_out_->nb_samples = enc->frame_size;
    av_channel_layout_copy(&audio_out_->ch_layout, &enc->ch_layout);
    if ((err = av_frame_get_buffer(audio_out_.get(), 0)) < 0)
        return fail("audio frame", err);
    return 0;
}

// Sends one frame, or null to start the flush, then takes out every packet that is ready. Emptying
// the encoder each time means the next send is not refused for want of output space. EAGAIN (more
// input wanted) and EOF (flush finished) are the normal ends and become 0.
int Floor::send_to_encoder(AVCodecContext* enc, const AVFrame* frame)
{
    int err = avcodec_send_frame(enc, frame);
    if (err < 0)
        return err;
    // The one packet is reused for both encoders, so its size is added to the right total by
    // comparing the context, and its data is released at once.
    while ((err = avcodec_receive_packet(enc, encoded_.get())) >= 0) {
        (enc == video_enc_.get() ? video_bytes_ : audio_bytes_) += encoded_->size;
        av_packet_unref(encoded_.get());
    }
    return err == AVERROR(EAGAIN) || err == AVERROR_EOF ? 0 : err;
}

int Floor::encode_video(AVFrame* frame)
{
    // A decoded frame carries the picture type it had in the source, which the encoder could take
    // as a request. Clearing it leaves the choice to the encoder and its GOP length.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    frame->sample_aspect_ratio = video_enc_->sample_aspect_ratio;
    // The source timestamp is replaced by the output count, so repeats of one frame still get
    // distinct, rising timestamps.
    frame->pts = video_out_++;
    return send_to_encoder(video_enc_.get(), frame);
}

int Floor::on_video_frame(AVFrame* frame)
{
    // Constant-rate output: each decoded frame covers the output slots up to
    // its end, so a rate change repeats or drops frames as the engine's sync does.
    int64_t copies = 1;
    ++video_in_;
    if (!same_rate_) {
        const AVRational in_rate = input_->streams[video_index_]->avg_frame_rate;
        // The end of this frame in output slots, rounded to the nearest. From 25 to 30000/1001 the
        // ends are 1.199, 2.398 and 3.596, so 1, 2 and 4: the third frame is sent twice. From
        // 30000/1001 to 25, the fourth ends at 3.337, so 3, which the third (2.5025) had already
        // reached: no copies, and it is dropped.
        const int64_t end = av_rescale_q_rnd(video_in_, av_inv_q(in_rate), av_inv_q(frame_rate_), AV_ROUND_NEAR_INF);
        copies = end - video_out_;
    }
    AVFrame* out = frame;
    // A frame about to be dropped is not scaled.
    if (copies > 0 && scaler_) {
        AVFrame* target = scaled_.get();
        // Gives up this side's reference to the last picture. Its buffer returns to the pool once
        // the encoder has let go too, so the picture drawn next cannot overwrite one still in use.
        av_frame_unref(target);
        if (!(target->buf[0] = av_buffer_pool_get(scaled_pool_.get())))
            return AVERROR(ENOMEM);
        target->format = AV_PIX_FMT_YUV420P;
        target->width = video_enc_->width;
        target->height = video_enc_->height;
        av_image_fill_arrays(target->data, target->linesize, target->buf[0]->data, AV_PIX_FMT_YUV420P,
                             target->width, target->height, kPictureAlign);
        sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, target->data, target->linesize);
        if (const int err = av_frame_copy_props(target, frame); err < 0)
            return err;
        out = target;
    }
    for (int64_t i = 0; i < copies; ++i)
        if (const int err = encode_video(out); err < 0)
            return err;
    return 0;
}

// Converts count samples (0 to drain what the resampler holds, flush at the
// end) into encoder frames of the encoder's frame size.
int Floor::resample(const uint8_t* const* in, int count, bool flush)
{
    AVFrame* out = audio_out_.get();
    const int frame_size = audio_enc_->frame_size;
    const int bytes_per_sample = av_get_bytes_per_sample(audio_enc_->sample_fmt) * out->ch_layout.nb_channels;
    // A null input tells swr_convert that the stream has ended, so it also gives out the samples
    // its filter was holding back. A non-null input with a count of 0 only fetches output that is
    // already due.
    const uint8_t* const* input = flush ? nullptr : in;
    for (;;) {
        // The encoder may still hold a reference to the frame last sent. At the start of a new
        // frame the buffer is therefore made private again; doing it for a partly filled one is
        // not needed, as that has not been sent yet.
        if (audio_filled_ == 0)
            if (const int err = av_frame_make_writable(out); err < 0)
                return err;
        uint8_t* dst = out->data[0] + static_cast<std::ptrdiff_t>(audio_filled_) * bytes_per_sample;
        const int room = frame_size - audio_filled_;
        const int got = swr_convert(resampler_.get(), &dst, room, const_cast<const uint8_t**>(input), count);
        if (got < 0)
            return got;
        // The first call takes in all the input and buffers what does not fit, so later turns must
        // offer none or the same samples would be converted twice.
        count = 0;
        audio_filled_ += got;
        if (audio_filled_ == frame_size) {
            out->nb_samples = frame_size;
            out->pts = audio_pts_;
            audio_pts_ += frame_size;
            audio_filled_ = 0;
            ++audio_frames_;
            if (const int err = send_to_encoder(audio_enc_.get(), out); err < 0)
                return err;
        }
        // Less than was asked for means the resampler has no more for now. With frames of 1152 and
        // 1000 already filled, the room is 152: a full 152 sends the frame and loops, and if 300
        // then come for a room of 1152, they stay in audio_out_ for the next call.
        if (got < room)
            return 0;
    }
}

// Passes on as many samples as both tracks have: with 1152 waiting in one fifo and 576 in the
// other, 576 are mixed and the rest wait. What one track has beyond the other's end is never
// mixed, so the sound ends with the shorter track.
int Floor::mix_available()
{
    const int n = std::min(av_audio_fifo_size(track_fifo_[0].get()), av_audio_fifo_size(track_fifo_[1].get()));
    if (n <= 0)
        return 0;
    const AVSampleFormat fmt = audio_dec_[0]->sample_fmt;
    // The buffer only grows. A smaller batch reuses the wider plane spacing, which is harmless
    // because the planes are reached through their pointers.
    if (n > mix_capacity_) {
        const int plane = av_samples_get_buffer_size(nullptr, 1, n, fmt, 1);
        mix_buffer_.assign(static_cast<std::size_t>(plane) * 4, 0);
        for (int c = 0; c < 4; ++c)
            mix_planes_[c] = mix_buffer_.data() + static_cast<std::ptrdiff_t>(plane) * c;
        mix_capacity_ = n;
    }
    // Track k fills planes 2k and 2k + 1, the column order the resampler's matrix expects. Both
    // fifos hold at least n samples, so a short read can only be an internal error.
    for (int k = 0; k < 2; ++k)
        if (av_audio_fifo_read(track_fifo_[k].get(), reinterpret_cast<void**>(&mix_planes_[2 * k]), n) != n)
            return AVERROR_BUG;
    return resample(mix_planes_.data(), n, false);
}

int Floor::on_audio_frame(int track, AVFrame* frame)
{
    if (av_audio_fifo_write(track_fifo_[track].get(), reinterpret_cast<void**>(frame->extended_data),
                            frame->nb_samples) != frame->nb_samples)
        return AVERROR(ENOMEM);
    return mix_available();
}

// Feeds one packet, or null to drain, to the decoder of that stream and handles every frame that
// comes out. Packets of other streams are ignored. Emptying the decoder on each call leaves it
// ready to accept the next packet.
int Floor::decode_packet(int index, const AVPacket* pkt)
{
    AVCodecContext* dec = nullptr;
    int track = -1;
    if (index == video_index_)
        dec = video_dec_.get();
    for (int k = 0; k < 2; ++k)
        if (index == audio_index_[k]) {
            dec = audio_dec_[k].get();
            track = k;
        }
    if (!dec)
        return 0;
    int err = avcodec_send_packet(dec, pkt);
    // Damaged data does not stop the run: the packet is passed over, and frames the decoder
    // already has are still collected.
    if (err < 0 && err != AVERROR_EOF && err != AVERROR_INVALIDDATA)
        return err;
    while ((err = avcodec_receive_frame(dec, decoded_.get())) >= 0) {
        err = track < 0 ? on_video_frame(decoded_.get()) : on_audio_frame(track, decoded_.get());
        // The frame is released before the error check, so it is let go on the failing path as
        // well; the encoder keeps its own reference where it needs one.
        av_frame_unref(decoded_.get());
        if (err < 0)
            return err;
    }
    return err == AVERROR(EAGAIN) || err == AVERROR_EOF || err == AVERROR_INVALIDDATA ? 0 : err;
}

int Floor::run(const char* path, const std::string& target, AVRational aspect, bool swap_tracks)
{
    TargetSettings t{};
    if (!target_settings(target, t)) {
        std::fprintf(stderr, "floor: unknown target '%s' (pal-dvd, pal-vcd, ntsc-dvd, ntsc-vcd)\n", target.c_str());
        return 1;
    }
    decoded_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    encoded_.reset(av_packet_alloc());
    if (!decoded_ || !packet_ || !encoded_)
        return fail("set-up", AVERROR(ENOMEM));
    if (int r = open_input(path, swap_tracks); r != 0)
        return r;
    if (int r = open_video_encoder(t, aspect); r != 0)
        return r;
    if (int r = open_audio_chain(); r != 0)
        return r;

    int err = 0;
    while ((err = av_read_frame(input_.get(), packet_.get())) >= 0) {
        err = decode_packet(packet_->stream_index, packet_.get());
        av_packet_unref(packet_.get());
        if (err < 0)
            return fail("decoding or encoding", err);
    }
    // av_read_frame reports the normal end of the file as an error code too; any other code is a
    // real read failure.
    if (err != AVERROR_EOF)
        return fail("reading", err);
    // From here the chain is emptied from front to back: decoders, fifos, resampler, the partly
    // filled audio frame, then the encoders. Each stage can still hand data to the next, so an
    // encoder flushed earlier would refuse the last frames.
    for (int index : {video_index_, audio_index_[0], audio_index_[1]})
        if ((err = decode_packet(index, nullptr)) < 0)
            return fail("draining", err);
    if ((err = mix_available()) < 0 || (err = resample(nullptr, 0, true)) < 0)
        return fail("audio", err);
    if (audio_filled_ > 0) {
        // The encoder takes whole frames only: the tail is padded with silence.
        AVFrame* out = audio_out_.get();
        // Silence starts after the samples already there: with 300 of 1152 filled, the last 852
        // are cleared. Without this they would still hold sound from an earlier frame.
        av_samples_set_silence(out->data, audio_filled_, audio_enc_->frame_size - audio_filled_,
                               out->ch_layout.nb_channels, audio_enc_->sample_fmt);
        audio_filled_ = 0;
        out->pts = audio_pts_;
        ++audio_frames_;
        if ((err = send_to_encoder(audio_enc_.get(), out)) < 0)
            return fail("audio encoder", err);
    }
    if ((err = send_to_encoder(video_enc_.get(), nullptr)) < 0 || (err = send_to_encoder(audio_enc_.get(), nullptr)) < 0)
        return fail("flushing encoders", err);

    std::fprintf(stderr,
                 "floor: %s, %lld video frames in, %lld out (%lld kB), %lld audio frames out (%lld kB); threads: video "
                 "decoder %d (%s), video encoder %d (%s), scaler %s\n",
                 target.c_str(), static_cast<long long>(video_in_), static_cast<long long>(video_out_),
                 static_cast<long long>(video_bytes_ / 1024), static_cast<long long>(audio_frames_),
                 static_cast<long long>(audio_bytes_ / 1024), video_dec_->thread_count, thread_kind(video_dec_.get()),
                 video_enc_->thread_count, thread_kind(video_enc_.get()), scaler_ ? "bicubic" : "not needed");
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_floor --target pal-dvd|pal-vcd|ntsc-dvd|ntsc-vcd [--aspect 4:3|16:9] "
                         "[--tracks left-right|right-left] INPUT\n");
    return 1;
}

}  // namespace

// Options may come in any order around the single INPUT. An option missing its value, an unknown
// option or a second input falls through to the usage text; a repeated option takes its last
// value.
int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR);
    std::string target;
    AVRational aspect{4, 3};
    bool swap_tracks = false;
    const char* input = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--target" && has_value) {
            target = argv[++i];
        } else if (arg == "--aspect" && has_value) {
            const std::string v = argv[++i];
            if (v == "16:9")
                aspect = {16, 9};
            else if (v == "4:3")
                aspect = {4, 3};
            else
                return usage();
        } else if (arg == "--tracks" && has_value) {
            const std::string v = argv[++i];
            if (v != "left-right" && v != "right-left")
                return usage();
            swap_tracks = v == "right-left";
        } else if (!input && !arg.empty() && arg[0] != '-') {
            input = argv[i];
        } else {
            return usage();
        }
    }
    if (!input || target.empty())
        return usage();
    Floor floor;
    return floor.run(input, target, aspect, swap_tracks);
}
