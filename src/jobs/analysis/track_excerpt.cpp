#include "jobs/analysis/track_excerpt.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/local_input.h"
#include "jobs/base/narrow_text.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cmath>

namespace cantora::jobs {

namespace {

struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// One track on its way from packets to mono samples.
struct TrackReader {
    int stream_index = -1;
    engine::CodecContextPtr decoder;
    std::unique_ptr<SwrContext, SwrDeleter> resampler;
    std::vector<float> samples;
    double start_seconds = -1;  // of samples[0]; -1 before the first kept frame
    bool finished = false;
};

// Mono float at rate from whatever the decoder gives; made at the first
// frame, whose layout and rate are the real ones.
int ensure_resampler(TrackReader& track, AVFrame* frame, int rate)
{
    if (track.resampler)
        return 0;
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int code = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, rate, &frame->ch_layout,
                                   static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    track.resampler.reset(raw);
    if (code >= 0)
        code = swr_init(raw);
    return code;
}

int append_frame(TrackReader& track, AVFrame* frame, int rate, double from_seconds, double seconds)
{
    const AVRational time_base = track.decoder->pkt_timebase;
    const std::int64_t pts = frame->best_effort_timestamp;
    const double at = pts == AV_NOPTS_VALUE ? -1 : pts * av_q2d(time_base);
    if (track.start_seconds < 0) {
        // Frames before the excerpt (the seek lands early) are skipped whole.
        if (at >= 0 && at + static_cast<double>(frame->nb_samples) / frame->sample_rate <= from_seconds)
            return 0;
        track.start_seconds = std::max(at, 0.0);
    }
    if (int code = ensure_resampler(track, frame, rate); code < 0)
        return code;
    const int room = swr_get_out_samples(track.resampler.get(), frame->nb_samples);
    if (room < 0)
        return room;
    const std::size_t old_size = track.samples.size();
    track.samples.resize(old_size + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(track.samples.data() + old_size);
    const int converted =
        swr_convert(track.resampler.get(), &out, room, const_cast<const std::uint8_t**>(frame->extended_data),
                    frame->nb_samples);
    if (converted < 0)
        return converted;
    track.samples.resize(old_size + static_cast<std::size_t>(converted));
    if (track.samples.size() >= static_cast<std::size_t>(seconds * rate))
        track.finished = true;
    return 0;
}

int decode_into(TrackReader& track, const AVPacket* packet, AVFrame* frame, int rate, double from_seconds,
                double seconds)
{
    int code = avcodec_send_packet(track.decoder.get(), packet);
    // A damaged packet costs its own samples only.
    if (code < 0 && code != AVERROR_EOF)
        return 0;
    while ((code = avcodec_receive_frame(track.decoder.get(), frame)) >= 0) {
        const int appended = append_frame(track, frame, rate, from_seconds, seconds);
        av_frame_unref(frame);
        if (appended < 0)
            return appended;
    }
    return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
}

}  // namespace

std::string open_song(const std::string& narrow_path, engine::InputContextPtr& input)
{
    int code = open_local_input(local_file_path(narrow_path), input);
    if (code >= 0)
        code = avformat_find_stream_info(input.get(), nullptr);
    return code < 0 ? "cannot read the song: " + engine::library_error_text(code) : std::string();
}

std::vector<int> audio_stream_indexes(const AVFormatContext& input)
{
    std::vector<int> indexes;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            indexes.push_back(static_cast<int>(i));
    return indexes;
}

std::string open_audio_decoder(const AVFormatContext& input, int stream_index, engine::CodecContextPtr& decoder)
{
    const AVStream* stream = input.streams[stream_index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return "no decoder for audio stream " + std::to_string(stream_index);
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder)
        return "out of memory";
    int code = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    decoder->pkt_timebase = stream->time_base;
    if (code >= 0)
        code = avcodec_open2(decoder.get(), codec, nullptr);
    return code < 0 ? "cannot open the decoder: " + engine::library_error_text(code) : std::string();
}

TrackExcerpt decode_track_excerpt(const std::string& narrow_path, int first_audio, int second_audio, double seconds,
                                  int rate)
{
    TrackExcerpt excerpt;
    engine::InputContextPtr input;
    excerpt.error = open_song(narrow_path, input);
    if (!excerpt.error.empty())
        return excerpt;

    const std::vector<int> audio_streams = audio_stream_indexes(*input);
    const int count = static_cast<int>(audio_streams.size());
    if (first_audio < 0 || second_audio < 0 || first_audio >= count || second_audio >= count) {
        excerpt.error = "the song has " + std::to_string(count) + " audio tracks";
        return excerpt;
    }
    std::array<TrackReader, 2> tracks;
    for (int t = 0; t < 2; ++t) {
        TrackReader& track = tracks[static_cast<std::size_t>(t)];
        track.stream_index = audio_streams[static_cast<std::size_t>(t ? second_audio : first_audio)];
        excerpt.error = open_audio_decoder(*input, track.stream_index, track.decoder);
        if (!excerpt.error.empty())
            return excerpt;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i)
        input->streams[i]->discard = AVDISCARD_ALL;
    for (TrackReader& track : tracks)
        input->streams[track.stream_index]->discard = AVDISCARD_DEFAULT;

    const double start = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time / double(AV_TIME_BASE);
    const double length = input->duration > 0 ? input->duration / double(AV_TIME_BASE) : 0;
    const double from = start + std::max(0.0, (length - seconds) / 2);
    if (from > start)
        avformat_seek_file(input.get(), -1, INT64_MIN, std::llround(from * AV_TIME_BASE),
                           std::llround(from * AV_TIME_BASE), 0);

    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        excerpt.error = "out of memory";
        return excerpt;
    }
    int code = 0;
    while (code >= 0 && !(tracks[0].finished && tracks[1].finished)) {
        if (av_read_frame(input.get(), packet.get()) < 0)
            break;
        for (TrackReader& track : tracks)
            if (packet->stream_index == track.stream_index && !track.finished)
                code = decode_into(track, packet.get(), frame.get(), rate, from, seconds + 1);
        av_packet_unref(packet.get());
    }
    for (TrackReader& track : tracks)
        if (code >= 0 && !track.finished)
            code = decode_into(track, nullptr, frame.get(), rate, from, seconds + 1);
    if (code < 0) {
        excerpt.error = "cannot decode the audio: " + engine::library_error_text(code);
        return excerpt;
    }

    // The same moment at the start of both, the same length.
    const double common = std::max(tracks[0].start_seconds, tracks[1].start_seconds);
    std::array<std::vector<float>*, 2> out{&excerpt.first, &excerpt.second};
    std::size_t length_samples = static_cast<std::size_t>(seconds * rate);
    for (std::size_t t = 0; t < 2; ++t) {
        const auto skip = static_cast<std::size_t>(std::lround((common - tracks[t].start_seconds) * rate));
        std::vector<float>& samples = tracks[t].samples;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(skip, samples.size())));
        length_samples = std::min(length_samples, samples.size());
    }
    for (std::size_t t = 0; t < 2; ++t) {
        tracks[t].samples.resize(length_samples);
        *out[t] = std::move(tracks[t].samples);
    }
    if (length_samples == 0)
        excerpt.error = "no audio could be decoded";
    return excerpt;
}

}  // namespace cantora::jobs
