/*
 * Decodes a stretch of one audio stream through FFmpeg and estimates a single frequency per
 * channel. Packets go from the demuxer to the decoder, a lambda drains the decoded frames, and
 * each sample is converted to double and appended to its channel's vector. Once enough is
 * collected or the file ends, every vector is windowed, transformed and searched for its peak.
 * Failures are reported as text in the result's error string, so callers must test that before
 * using the other fields.
 */
#include "mksample/tone.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace cantora::mksample {

namespace {

using engine::library_error_text;

// Reads one sample as a double, whatever the decoder's output format. Integer formats are scaled
// to -1.0 up to just under 1.0, while float formats pass through unscaled. An unlisted format
// yields 0.0 and so looks like silence rather than an error.
double sample_at(const AVFrame* f, int channel, int i)
{
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const int channels = f->ch_layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(fmt);
    const uint8_t* base = planar ? f->extended_data[channel] : f->extended_data[0];
    // Planar audio has one buffer per channel; interleaved audio shares buffer 0. In stereo,
    // channel 1 at i = 3 is element 3 * 2 + 1 = 7.
    const int idx = planar ? i : i * channels + channel;
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit audio has its zero level at 128, so it is shifted before scaling.
        return (base[idx] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(base)[idx] / 32768.0;
    case AV_SAMPLE_FMT_S32:
        return reinterpret_cast<const int32_t*>(base)[idx] / 2147483648.0;
    case AV_SAMPLE_FMT_S64:
        return static_cast<double>(reinterpret_cast<const int64_t*>(base)[idx]) / 9223372036854775808.0;
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[idx];
    case AV_SAMPLE_FMT_DBL:
        return reinterpret_cast<const double*>(base)[idx];
    default:
        return 0.0;
    }
}

// In-place iterative radix-2 FFT; a.size() must be a power of two.
void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    // Bit-reversal permutation: j counts in step with i but carries from the top bit down. For n =
    // 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped
    // back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass merges pairs of transforms of length len / 2 into transforms of length len, which
    // relies on the reordering above.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wlen(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                // Recompute now and then so rounding does not pile up.
                w = (k & 63) == 63 ? std::polar(1.0, angle * static_cast<double>(k + 1)) : w * wlen;
            }
        }
    }
}

// Strongest frequency above 20 Hz: Hann window, zero padding to at least
// twice the length, then a parabola through the log magnitudes around the
// peak bin. Returns 0 for silence.
double dominant(const std::vector<double>& x, int rate)
{
    // Also keeps m below from being zero, which would make the window divide by zero.
    if (x.size() < 16)
        return 0.0;
    // The mean is removed because the window would otherwise spread a constant offset into the low
    // bins.
    double mean = 0.0;
    for (double v : x)
        mean += v;
    mean /= static_cast<double>(x.size());
    // Two seconds at 44100 Hz is 88200 samples, so n becomes 262144 and a bin is about 0.168 Hz
    // wide.
    size_t n = 1;
    while (n < 2 * x.size())
        n <<= 1;
    std::vector<std::complex<double>> a(n);
    const double m = static_cast<double>(x.size() - 1);
    for (size_t i = 0; i < x.size(); ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / m);
        a[i] = (x[i] - mean) * hann;
    }
    fft(a);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
    size_t first = static_cast<size_t>(std::ceil(20.0 / bin_hz));
    // Bin 0 must stay out of the search: best == 0 means nothing was found, and best - 1 is read
    // later.
    if (first < 1)
        first = 1;
    size_t best = 0;
    double best_mag = 0.0;
    // Stopping short of n / 2 keeps best + 1 inside the lower half; the upper half only mirrors it
    // for real input.
    for (size_t k = first; k + 1 < n / 2; ++k) {
        const double mag = std::norm(a[k]);
        if (mag > best_mag) {
            best_mag = mag;
            best = k;
        }
    }
    if (best == 0 || best_mag < 1e-12)
        return 0.0;
    // The tiny addend keeps the logarithm finite when a neighbouring bin is exactly zero.
    const double l = std::log(std::norm(a[best - 1]) + 1e-300);
    const double c = std::log(best_mag);
    const double r = std::log(std::norm(a[best + 1]) + 1e-300);
    const double denom = l - 2.0 * c + r;
    // Offset of the parabola's vertex from the peak bin, in bins. With l = -2, c = 0, r = -1,
    // denom is -3 and delta is about 0.17, towards the stronger right side. These are logs of
    // squared magnitudes, but the factor of two cancels in the ratio.
    double delta = denom != 0.0 ? 0.5 * (l - r) / denom : 0.0;
    // A vertex over half a bin away means best is not a true local peak, as when the spectrum is
    // still falling at the first searched bin.
    if (delta > 0.5 || delta < -0.5)
        delta = 0.0;
    return (static_cast<double>(best) + delta) * bin_hz;
}

}  // namespace

ChannelTones dominant_frequencies(const std::string& path, int audio_index, double max_seconds, double skip_seconds)
{
    ChannelTones result;
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        result.error = "cannot open " + path + ": " + library_error_text(err);
        return result;
    }
    // Ownership is taken only after a successful open, since avformat_open_input frees the context
    // itself on failure.
    engine::InputContextPtr in(raw);
    if ((err = avformat_find_stream_info(in.get(), nullptr)) < 0) {
        result.error = "cannot read stream info of " + path + ": " + library_error_text(err);
        return result;
    }
    int stream_index = -1;
    for (unsigned i = 0, seen = 0; i < in->nb_streams; ++i) {
        if (in->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (static_cast<int>(seen++) == audio_index) {
            stream_index = static_cast<int>(i);
            break;
        }
    }
    if (stream_index < 0) {
        result.error = path + " has no audio stream number " + std::to_string(audio_index);
        return result;
    }
    const AVCodecParameters* par = in->streams[stream_index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        result.error = std::string("no decoder for ") + avcodec_get_name(par->codec_id);
        return result;
    }
    engine::CodecContextPtr dec(avcodec_alloc_context3(codec));
    engine::FramePtr frame(av_frame_alloc());
    engine::PacketPtr pkt(av_packet_alloc());
    if (!dec || !frame || !pkt) {
        result.error = "out of memory";
        return result;
    }
    if ((err = avcodec_parameters_to_context(dec.get(), par)) < 0 ||
        (err = avcodec_open2(dec.get(), codec, nullptr)) < 0) {
        result.error = std::string("cannot open decoder ") + codec->name + ": " + library_error_text(err);
        return result;
    }

    // One vector per channel, and empty until the first frame arrives; that frame fixes the
    // channel count, the sample rate and both limits below.
    std::vector<std::vector<double>> samples;
    size_t wanted = 0;
    size_t to_skip = 0;
    bool full = false;
    // Drains the decoder until it wants more input or is finished. Returns false only after
    // setting result.error, so callers can return at once.
    auto take_frames = [&]() -> bool {
        for (;;) {
            const int r = avcodec_receive_frame(dec.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0) {
                result.error = "decoding failed: " + library_error_text(r);
                return false;
            }
            const int channels = frame->ch_layout.nb_channels;
            if (samples.empty()) {
                if (channels <= 0 || frame->sample_rate <= 0) {
                    result.error = "decoded audio has no channels or no sample rate";
                    return false;
                }
                result.sample_rate = frame->sample_rate;
                samples.resize(channels);
                wanted = static_cast<size_t>(std::max(0.0, max_seconds) * frame->sample_rate);
                to_skip = static_cast<size_t>(std::max(0.0, skip_seconds) * frame->sample_rate);
            }
            // Frames whose channel count differs from the first frame's are dropped, which keeps
            // the vectors equal in length.
            if (channels == static_cast<int>(samples.size())) {
                int i = 0;
                // The skip count carries over between frames. Skipping 24000 samples with
                // 1024-sample frames drops 23 whole frames and 448 samples of the next.
                for (; i < frame->nb_samples && to_skip > 0; ++i)
                    --to_skip;
                for (; i < frame->nb_samples && samples[0].size() < wanted; ++i)
                    for (int c = 0; c < channels; ++c)
                        samples[c].push_back(sample_at(frame.get(), c, i));
            }
            av_frame_unref(frame.get());
            // This does not leave the loop: remaining frames are still drained, but no more
            // samples are stored.
            if (!samples.empty() && samples[0].size() >= wanted)
                full = true;
        }
    };

    while (!full) {
        err = av_read_frame(in.get(), pkt.get());
        if (err == AVERROR_EOF)
            break;
        if (err < 0) {
            result.error = "cannot read " + path + ": " + library_error_text(err);
            return result;
        }
        if (pkt->stream_index == stream_index) {
            const int r = avcodec_send_packet(dec.get(), pkt.get());
            // The packet still belongs to the caller after sending, so it is released before any
            // return.
            av_packet_unref(pkt.get());
            // A damaged packet is skipped, as a player would.
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
                result.error = "decoding failed: " + library_error_text(r);
                return result;
            }
            if (!take_frames())
                return result;
        } else {
            av_packet_unref(pkt.get());
        }
    }
    if (!full) {
        // A null packet starts draining, which releases frames the decoder still holds back;
        // without it the end of a short file could be lost.
        avcodec_send_packet(dec.get(), nullptr);
        if (!take_frames())
            return result;
    }
    // Also reached when the skip runs past the end of the stream or max_seconds is zero or less.
    if (samples.empty() || samples[0].empty()) {
        result.error = "no audio decoded from " + path;
        return result;
    }
    for (const auto& channel : samples)
        result.dominant_hz.push_back(dominant(channel, result.sample_rate));
    return result;
}

}  // namespace cantora::mksample
