/*
 * Cuts an equally long mono float excerpt of two audio tracks from the middle of a song, both
 * starting at the same moment. A collector is prepared with the opened input, fed decoded frames
 * until it is finished, and then emptied once by take. Whoever reads the song can feed it, and two
 * collectors that read different parts can be joined at a cut before the take.
 * decode_track_excerpt does the whole job by itself: it opens, seeks, decodes and collects.
 * Functions that return a string report success as an empty one.
 */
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

// Mono float at rate from whatever the decoder gives; made at the first
// frame, whose layout and rate are the real ones.
int ensure_resampler(std::unique_ptr<SwrContext, SwrDeleter>& resampler, AVFrame* frame, int rate)
{
    // One context serves the whole track, so the samples it holds back from one frame come out
    // with the next.
    if (resampler)
        return 0;
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int code = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, rate, &frame->ch_layout,
                                   static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    // Owned before the code is looked at, so the context is freed even when swr_init fails.
    resampler.reset(raw);
    if (code >= 0)
        code = swr_init(raw);
    return code;
}

}  // namespace

// The stream info is needed here because later steps rely on the codec parameters, start time and
// duration it fills in.
std::string open_song(const std::string& narrow_path, engine::InputContextPtr& input)
{
    int code = open_local_input(local_file_path(narrow_path), input);
    if (code >= 0)
        code = avformat_find_stream_info(input.get(), nullptr);
    return code < 0 ? "cannot read the song: " + engine::library_error_text(code) : std::string();
}

double song_start_seconds(const AVFormatContext& input)
{
    // In seconds: a start_time of 1400000 gives 1.4. An unknown start counts as 0.
    return input.start_time == AV_NOPTS_VALUE ? 0 : input.start_time / double(AV_TIME_BASE);
}

double song_length_seconds(const AVFormatContext& input)
{
    // An unknown duration is a negative number in FFmpeg, so it comes back as 0, and prepare then
    // places the excerpt at the song's start.
    return input.duration > 0 ? input.duration / double(AV_TIME_BASE) : 0;
}

std::vector<int> audio_stream_indexes(const AVFormatContext& input)
{
    // The position in this list is the audio track number and the value is the stream index: with
    // video as stream 0 and audio as 1 and 2, the list is {1, 2} and track 1 is stream 2.
    std::vector<int> indexes;
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            indexes.push_back(static_cast<int>(i));
    return indexes;
}

std::string open_audio_decoder(const AVFormatContext& input, int stream_index, engine::CodecContextPtr& decoder)
{
    const AVStream* stream = input.streams[stream_index];
    // The float MP2 decoder: a fifth faster than the default, integer one, and
    // its samples need no conversion on their way to the meter. The two
    // differ below the 16-bit step.
    const AVCodec* codec = stream->codecpar->codec_id == AV_CODEC_ID_MP2 ? avcodec_find_decoder_by_name("mp2float")
                                                                         : nullptr;
    // Reached for other codecs, and also for MP2 when the FFmpeg build has no mp2float.
    if (!codec)
        codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return "no decoder for audio stream " + std::to_string(stream_index);
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder)
        return "out of memory";
    int code = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // Packet timestamps are in this unit; decode_track_excerpt also hands it to add to turn frame
    // timestamps into seconds.
    decoder->pkt_timebase = stream->time_base;
    if (code >= 0)
        code = avcodec_open2(decoder.get(), codec, nullptr);
    return code < 0 ? "cannot open the decoder: " + engine::library_error_text(code) : std::string();
}

// One track on its way from frames to mono samples.
struct ExcerptCollector::Track {
    int stream_index = -1;
    std::unique_ptr<SwrContext, SwrDeleter> resampler;
    std::vector<float> samples;
    double start_seconds = -1;  // of samples[0]; -1 before the first kept frame
    bool finished = false;
};

ExcerptCollector::ExcerptCollector(int first_audio, int second_audio, double seconds, int rate)
    : audio_{first_audio, second_audio}, seconds_(seconds), rate_(rate)
{
}

ExcerptCollector::~ExcerptCollector() = default;

// Copies the settings but no samples or position; the new collector needs its own prepare before
// it can be fed and appended.
std::unique_ptr<ExcerptCollector> ExcerptCollector::for_the_same_tracks() const
{
    return std::make_unique<ExcerptCollector>(audio_[0], audio_[1], seconds_, rate_);
}

// Must succeed before frames are added or the excerpt is taken, as it creates the tracks and sets
// from_. The track numbers given to the constructor count audio streams only and are turned into
// stream indexes here.
std::string ExcerptCollector::prepare(const AVFormatContext& input)
{
    const std::vector<int> audio_streams = audio_stream_indexes(input);
    const int count = static_cast<int>(audio_streams.size());
    for (std::size_t t = 0; t < 2; ++t) {
        if (audio_[t] < 0 || audio_[t] >= count)
            return "the song has " + std::to_string(count) + " audio tracks";
        tracks_[t] = std::make_unique<Track>();
        tracks_[t]->stream_index = audio_streams[static_cast<std::size_t>(audio_[t])];
        // Room for all it keeps, with a frame to spare: no copy as it grows.
        tracks_[t]->samples.reserve(static_cast<std::size_t>((seconds_ + 2) * rate_));
    }
    // A song of 240 s that starts at 1.4 s, with 30 s asked, gives 1.4 + 105 = 106.4. A song
    // shorter than the excerpt is taken from its start.
    from_ = song_start_seconds(input) + std::max(0.0, (song_length_seconds(input) - seconds_) / 2);
    return {};
}

std::array<int, 2> ExcerptCollector::stream_indexes() const
{
    return {tracks_[0] ? tracks_[0]->stream_index : -1, tracks_[1] ? tracks_[1]->stream_index : -1};
}

// Lets the reader skip decoding packets of a stream once no track needs it any more.
bool ExcerptCollector::wants(int stream_index) const
{
    for (const auto& track : tracks_)
        if (track && track->stream_index == stream_index && !track->finished)
            return true;
    return false;
}

bool ExcerptCollector::finished() const { return tracks_[0] && tracks_[0]->finished && tracks_[1]->finished; }

double ExcerptCollector::start_seconds() const { return from_; }

int ExcerptCollector::add(int stream_index, AVRational time_base, AVFrame* frame)
{
    // No early exit after a match: when both tracks name the same stream, each must get the frame.
    for (const auto& pointer : tracks_) {
        if (!pointer || pointer->stream_index != stream_index || pointer->finished)
            continue;
        Track& track = *pointer;
        const std::int64_t pts = frame->best_effort_timestamp;
        // -1 marks a frame without a timestamp. Such a frame is not skipped below, and if it is
        // the first one kept, the track starts at 0.
        const double at = pts == AV_NOPTS_VALUE ? -1 : pts * av_q2d(time_base);
        // Only the first kept frame sets the position; from then on time is counted in samples.
        // With from_ at 106.4, a frame of 0.024 s at 106.39 ends at 106.414 and is kept whole, so
        // the track starts at 106.39, slightly early. take evens that out.
        if (track.start_seconds < 0) {
            // Frames before the excerpt are skipped whole.
            if (at >= 0 && at + static_cast<double>(frame->nb_samples) / frame->sample_rate <= from_)
                continue;
            track.start_seconds = std::max(at, 0.0);
        }
        if (int code = ensure_resampler(track.resampler, frame, rate_); code < 0)
            return code;
        // An upper bound that includes samples still held in the resampler. The vector grows by
        // that much, and is cut back to what was really converted.
        const int room = swr_get_out_samples(track.resampler.get(), frame->nb_samples);
        if (room < 0)
            return room;
        const std::size_t old_size = track.samples.size();
        track.samples.resize(old_size + static_cast<std::size_t>(room));
        auto* out = reinterpret_cast<std::uint8_t*>(track.samples.data() + old_size);
        const int converted = swr_convert(track.resampler.get(), &out, room,
                                          const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
        if (converted < 0)
            return converted;
        track.samples.resize(old_size + static_cast<std::size_t>(converted));
        // A second more than asked, for what aligning the tracks cuts off.
        if (track.start_seconds + static_cast<double>(track.samples.size()) / rate_ >= from_ + seconds_ + 1)
            track.finished = true;
    }
    return 0;
}

// Joins what a second collector gathered from a later part of the song, with cut in seconds on the
// song's own clock. Samples before the cut come from this collector and those after it from the
// other, so an overlap between the two readings is not doubled.
void ExcerptCollector::append(const ExcerptCollector& later, double cut)
{
    for (std::size_t t = 0; t < 2; ++t) {
        if (!tracks_[t] || !later.tracks_[t])
            continue;
        Track& track = *tracks_[t];
        const Track& rest = *later.tracks_[t];
        if (track.finished)  // whole before the cut
            continue;
        // The sample at the cut, on each one's count from its start: both
        // resamplers began on a frame's first sample, so their samples fall
        // at the same moments and the same windows give the same values.
        const auto at_cut = [this, cut](const Track& part) {
            return static_cast<std::size_t>(
                std::clamp(std::lround((cut - part.start_seconds) * rate_), 0L, static_cast<long>(part.samples.size())));
        };
        // The later part kept no frame of this track, so what is here stays as it is.
        if (rest.start_seconds < 0)
            continue;
        // The earlier part ended before the excerpt began: everything comes from the later one,
        // and the start moves on by the samples dropped before the cut.
        if (track.start_seconds < 0) {
            const std::size_t first = at_cut(rest);
            track.start_seconds = rest.start_seconds + static_cast<double>(first) / rate_;
            track.samples.assign(rest.samples.begin() + static_cast<std::ptrdiff_t>(first), rest.samples.end());
        } else {
            track.samples.resize(at_cut(track));
            track.samples.insert(track.samples.end(), rest.samples.begin() + static_cast<std::ptrdiff_t>(at_cut(rest)),
                                 rest.samples.end());
        }
        track.finished = rest.finished;
    }
}

// Moves the samples out, so it is called once, after the last add or append.
TrackExcerpt ExcerptCollector::take()
{
    TrackExcerpt excerpt;
    if (!tracks_[0]) {
        excerpt.error = "no audio could be decoded";
        return excerpt;
    }
    // The same moment at the start of both, the same length.
    const double common = std::max(tracks_[0]->start_seconds, tracks_[1]->start_seconds);
    std::array<std::vector<float>*, 2> out{&excerpt.first, &excerpt.second};
    std::size_t length_samples = static_cast<std::size_t>(seconds_ * rate_);
    for (const auto& track : tracks_) {
        // With starts at 106.39 and 106.40 and a rate of 16000, the first track loses 160 samples
        // and the second none. A track that got no frame still has -1 as its start; the skip is
        // then large, but is limited to its size of 0.
        const auto skip = static_cast<std::size_t>(std::lround((common - track->start_seconds) * rate_));
        std::vector<float>& samples = track->samples;
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(skip, samples.size())));
        length_samples = std::min(length_samples, samples.size());
    }
    // A second loop, because the common length is known only after both tracks have been trimmed.
    for (std::size_t t = 0; t < 2; ++t) {
        tracks_[t]->samples.resize(length_samples);
        *out[t] = std::move(tracks_[t]->samples);
    }
    // The length is the shorter track's, so one empty track is enough to end up here.
    if (length_samples == 0)
        excerpt.error = "no audio could be decoded";
    return excerpt;
}

TrackExcerpt decode_track_excerpt(const std::string& narrow_path, int first_audio, int second_audio, double seconds,
                                  int rate)
{
    TrackExcerpt excerpt;
    engine::InputContextPtr input;
    excerpt.error = open_song(narrow_path, input);
    if (!excerpt.error.empty())
        return excerpt;
    ExcerptCollector collector(first_audio, second_audio, seconds, rate);
    excerpt.error = collector.prepare(*input);
    if (!excerpt.error.empty())
        return excerpt;
    const std::array<int, 2> streams = collector.stream_indexes();
    std::array<engine::CodecContextPtr, 2> decoders;
    for (std::size_t t = 0; t < 2; ++t) {
        excerpt.error = open_audio_decoder(*input, streams[t], decoders[t]);
        if (!excerpt.error.empty())
            return excerpt;
    }
    // Makes the demuxer drop the packets of the other streams, such as the video, instead of
    // returning them.
    for (unsigned i = 0; i < input->nb_streams; ++i)
        input->streams[i]->discard = AVDISCARD_ALL;
    for (const int stream : streams)
        input->streams[stream]->discard = AVDISCARD_DEFAULT;

    const double from = collector.start_seconds();
    // The upper limit equals the target, so the seek lands at or before it. Landing early costs
    // only time, since add skips the frames that end before the excerpt.
    if (from > song_start_seconds(*input))
        avformat_seek_file(input.get(), -1, INT64_MIN, std::llround(from * AV_TIME_BASE),
                           std::llround(from * AV_TIME_BASE), 0);

    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        excerpt.error = "out of memory";
        return excerpt;
    }
    // Sends one packet and passes on every frame that comes out; a null packet drains the decoder.
    // Negative results come from add or from a decoder failure other than a refused packet.
    const auto decode = [&](std::size_t t, const AVPacket* sent) {
        AVCodecContext* decoder = decoders[t].get();
        int code = avcodec_send_packet(decoder, sent);
        // A damaged packet costs its own samples only.
        if (code < 0 && code != AVERROR_EOF)
            return 0;
        while ((code = avcodec_receive_frame(decoder, frame.get())) >= 0) {
            const int added = collector.add(streams[t], decoder->pkt_timebase, frame.get());
            av_frame_unref(frame.get());
            if (added < 0)
                return added;
        }
        // Needing more input and being fully drained are the normal ways out of the loop.
        return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
    };
    // The same track twice is decoded once: the collector gives each frame to both.
    const std::size_t decoded = streams[0] == streams[1] ? 1 : 2;
    int code = 0;
    // A failed read, at the end of the song or otherwise, just ends the loop, and what was
    // gathered is used. When two streams are decoded they differ, so a packet matches at most one
    // of them and code is not overwritten by the other.
    while (code >= 0 && !collector.finished() && av_read_frame(input.get(), packet.get()) >= 0) {
        for (std::size_t t = 0; t < decoded; ++t)
            if (packet->stream_index == streams[t] && collector.wants(streams[t]))
                code = decode(t, packet.get());
        av_packet_unref(packet.get());
    }
    // Reached with a track still wanting only if the song ran out first; the decoder may hold its
    // last frames back until it is drained.
    for (std::size_t t = 0; t < decoded; ++t)
        if (code >= 0 && collector.wants(streams[t]))
            code = decode(t, nullptr);
    if (code < 0) {
        excerpt.error = "cannot decode the audio: " + engine::library_error_text(code);
        return excerpt;
    }
    return collector.take();
}

}  // namespace cantora::jobs
