#include "jobs/analysis/song_loudness.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/analysis/track_excerpt.h"
#include "jobs/base/narrow_text.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cantora::jobs {

namespace {

constexpr double kPeakCeilingDbtp = -1.0;
// Where the limiter holds the peaks at four times the rate: a little below
// the ceiling, for what the way back to the rate adds between samples.
constexpr double kLimiterDbfs = -1.5;

struct InOutDeleter {
    void operator()(AVFilterInOut* list) const { avfilter_inout_free(&list); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutDeleter>;

struct ParsedGraph {
    InOutPtr inputs;
    InOutPtr outputs;
};

int parse_into(AVFilterGraph* graph, const std::string& text, ParsedGraph& parsed)
{
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    const int code = avfilter_graph_parse2(graph, text.c_str(), &inputs, &outputs);
    parsed.inputs.reset(inputs);
    parsed.outputs.reset(outputs);
    return code;
}

// "0:a:N" into N.
std::optional<int> audio_index_of(const char* label)
{
    int index = -1;
    char end = 0;
    if (!label || std::sscanf(label, "0:a:%d%c", &index, &end) != 1 || index < 0)
        return std::nullopt;
    return index;
}

double channel_weight(const AVChannelLayout& layout, int index)
{
    switch (av_channel_layout_channel_from_index(&layout, static_cast<unsigned>(index))) {
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2:
        return 0;
    case AV_CHAN_SIDE_LEFT:
    case AV_CHAN_SIDE_RIGHT:
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_BACK_RIGHT:
        return 1.41;
    default:
        return 1;
    }
}

struct Source {
    int stream_index = -1;
    engine::CodecContextPtr decoder;
    std::vector<AVFilterContext*> buffers;  // a track may feed more than one input
    bool past_span = false;                 // a frame past its end (and the margin) has come
};

// How far past its part a measurement feeds its graph, for what the graph
// holds back.
constexpr double kGraphMargin = 0.5;

// The part of the song a measurement takes, in seconds of the song's clock.
struct Span {
    double from = -std::numeric_limits<double>::infinity();
    double to = std::numeric_limits<double>::infinity();
};

struct Output {
    AVFilterContext* sink = nullptr;
    std::string label;
    std::vector<LoudnessMeter> meters;

    bool merged() const { return label == "aout"; }  // one track per channel
};

class Measurement {
public:
    // excerpt: also given the frames of its tracks; may be null.
    std::string build(const AVFormatContext& input, const std::string& graph_text, const std::string& chain,
                      int rate, ExcerptCollector* excerpt);
    void set_span(Span span) { span_ = span; }
    // Every track of the graph has reached the end of the span.
    bool past_span() const;
    // What a measurement of the part that follows found.
    void append(const Measurement& later);
    // Sends a packet (nullptr: the end of the song) of its stream through.
    int feed(const AVPacket* packet, AVFrame* frame);
    int finish(AVFrame* frame);
    std::vector<Loudness> results() const;
    const std::map<int, Source>& sources() const { return sources_; }

private:
    int push(Source& source, AVFrame* frame);
    int drain(AVFrame* frame);

    int decoded(Source& source, AVFrame* frame);

    engine::FilterGraphPtr graph_{avfilter_graph_alloc()};
    std::map<int, Source> sources_;  // by stream index
    ExcerptCollector* excerpt_ = nullptr;
    Span span_;
    std::vector<const float*> shifted_;  // a frame's planes from its first measured sample
    std::vector<Output> outputs_;
};

std::string Measurement::build(const AVFormatContext& input, const std::string& graph_text,
                               const std::string& chain, int rate, ExcerptCollector* excerpt)
{
    if (!graph_)
        return "out of memory";
    excerpt_ = excerpt;
    const auto failed = [](const char* what, int code) { return std::string(what) + ": " + engine::library_error_text(code); };
    ParsedGraph parsed;
    if (int code = parse_into(graph_.get(), graph_text, parsed); code < 0)
        return failed("cannot read the audio graph", code);

    const std::vector<int> audio = audio_stream_indexes(input);
    for (AVFilterInOut* in = parsed.inputs.get(); in; in = in->next) {
        const std::optional<int> index = audio_index_of(in->name);
        if (!index || *index >= static_cast<int>(audio.size()))
            return "the song has no audio track " + std::string(in->name ? in->name : "(unnamed)");
        const int stream_index = audio[static_cast<std::size_t>(*index)];
        Source& source = sources_[stream_index];
        if (!source.decoder) {
            source.stream_index = stream_index;
            if (std::string error = open_audio_decoder(input, stream_index, source.decoder); !error.empty())
                return error;
        }
        const AVCodecContext& decoder = *source.decoder;
        char layout[128] = "";
        if (decoder.ch_layout.nb_channels > 0)
            av_channel_layout_describe(&decoder.ch_layout, layout, sizeof layout);
        char arguments[256];
        std::snprintf(arguments, sizeof arguments, "time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                      decoder.sample_rate, decoder.sample_rate,
                      av_get_sample_fmt_name(decoder.sample_fmt) ? av_get_sample_fmt_name(decoder.sample_fmt) : "",
                      layout);
        AVFilterContext* buffer = nullptr;
        int code = avfilter_graph_create_filter(&buffer, avfilter_get_by_name("abuffer"), nullptr, arguments, nullptr,
                                                graph_.get());
        if (code >= 0)
            code = avfilter_link(buffer, 0, in->filter_ctx, static_cast<unsigned>(in->pad_idx));
        if (code < 0)
            return failed("cannot feed the audio graph", code);
        source.buffers.push_back(buffer);
    }

    if (excerpt_) {
        for (const int stream_index : excerpt_->stream_indexes()) {
            Source& source = sources_[stream_index];
            source.stream_index = stream_index;
            if (!source.decoder)
                if (std::string error = open_audio_decoder(input, stream_index, source.decoder); !error.empty())
                    return error;
        }
    }

    for (AVFilterInOut* out = parsed.outputs.get(); out; out = out->next) {
        AVFilterContext* from = out->filter_ctx;
        int pad = out->pad_idx;
        if (!chain.empty()) {
            ParsedGraph gain;
            int code = parse_into(graph_.get(), chain, gain);
            if (code >= 0 && (!gain.inputs || !gain.outputs))
                code = AVERROR(EINVAL);
            if (code >= 0)
                code = avfilter_link(from, static_cast<unsigned>(pad), gain.inputs->filter_ctx,
                                     static_cast<unsigned>(gain.inputs->pad_idx));
            if (code < 0)
                return failed("cannot apply the gain", code);
            from = gain.outputs->filter_ctx;
            pad = gain.outputs->pad_idx;
        }
        AVFilterContext* sink = avfilter_graph_alloc_filter(graph_.get(), avfilter_get_by_name("abuffersink"), nullptr);
        if (!sink)
            return "out of memory";
        const AVSampleFormat formats[] = {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_NONE};
        const int rates[] = {rate, -1};
        int code = av_opt_set_int_list(sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
        if (code >= 0)
            code = av_opt_set_int_list(sink, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN);
        if (code >= 0)
            code = avfilter_init_str(sink, nullptr);
        if (code >= 0)
            code = avfilter_link(from, static_cast<unsigned>(pad), sink, 0);
        if (code < 0)
            return failed("cannot read the audio graph", code);
        outputs_.push_back(Output{sink, out->name ? out->name : "", {}});
    }
    // The order of the labels ("t0", "t1", ...), which is the tracks' order.
    std::sort(outputs_.begin(), outputs_.end(), [](const Output& a, const Output& b) {
        return std::pair(a.label.size(), a.label) < std::pair(b.label.size(), b.label);
    });
    if (outputs_.empty())
        return "the audio graph has no output";
    if (int code = avfilter_graph_config(graph_.get(), nullptr); code < 0)
        return failed("cannot set up the audio graph", code);

    for (Output& output : outputs_) {
        AVChannelLayout layout{};
        av_buffersink_get_ch_layout(output.sink, &layout);
        if (output.merged()) {
            for (int c = 0; c < layout.nb_channels; ++c)
                output.meters.emplace_back(rate, std::vector<double>{2.0});
        } else {
            std::vector<double> weights;
            for (int c = 0; c < layout.nb_channels; ++c)
                weights.push_back(channel_weight(layout, c));
            output.meters.emplace_back(rate, std::move(weights));
        }
        av_channel_layout_uninit(&layout);
    }
    return {};
}

// A frame decoded: to the excerpt, then through the graph.
int Measurement::decoded(Source& source, AVFrame* frame)
{
    if (excerpt_ && excerpt_->wants(source.stream_index))
        if (int code = excerpt_->add(source.stream_index, source.decoder->pkt_timebase, frame); code < 0) {
            av_frame_unref(frame);
            return code;
        }
    const std::int64_t pts = frame->best_effort_timestamp;
    const double at = pts == AV_NOPTS_VALUE ? span_.from : pts * av_q2d(source.decoder->pkt_timebase);
    // A little past the end, for what the graph holds back.
    source.past_span = source.past_span || at >= span_.to + kGraphMargin;
    const int code = source.past_span ? 0 : push(source, frame);
    av_frame_unref(frame);
    return code;
}

bool Measurement::past_span() const
{
    for (const auto& [index, source] : sources_)
        if (!source.buffers.empty() && !source.past_span)
            return false;
    return true;
}

void Measurement::append(const Measurement& later)
{
    for (std::size_t o = 0; o < outputs_.size() && o < later.outputs_.size(); ++o)
        for (std::size_t m = 0; m < outputs_[o].meters.size() && m < later.outputs_[o].meters.size(); ++m)
            outputs_[o].meters[m].append(later.outputs_[o].meters[m]);
}

int Measurement::push(Source& source, AVFrame* frame)
{
    if (frame && frame->best_effort_timestamp != AV_NOPTS_VALUE)
        frame->pts = av_rescale_q(frame->best_effort_timestamp, source.decoder->pkt_timebase,
                                  AVRational{1, frame->sample_rate});
    for (AVFilterContext* buffer : source.buffers)
        if (int code = av_buffersrc_add_frame_flags(buffer, frame, AV_BUFFERSRC_FLAG_KEEP_REF); code < 0)
            return code;
    return 0;
}

int Measurement::feed(const AVPacket* packet, AVFrame* frame)
{
    const auto found = sources_.find(packet->stream_index);
    if (found == sources_.end())
        return 0;
    Source& source = found->second;
    // A damaged packet costs its own samples only.
    if (avcodec_send_packet(source.decoder.get(), packet) < 0)
        return 0;
    int code = 0;
    while ((code = avcodec_receive_frame(source.decoder.get(), frame)) >= 0)
        if ((code = decoded(source, frame)) < 0 || (code = drain(frame)) < 0)
            return code;
    return code == AVERROR(EAGAIN) || code == AVERROR_EOF ? 0 : code;
}

int Measurement::finish(AVFrame* frame)
{
    for (auto& [index, source] : sources_) {
        int code = avcodec_send_packet(source.decoder.get(), nullptr);
        while (code >= 0 && (code = avcodec_receive_frame(source.decoder.get(), frame)) >= 0)
            code = decoded(source, frame);
        if (code != AVERROR_EOF && code < 0)
            return code;
        if ((code = push(source, nullptr)) < 0)
            return code;
    }
    const int code = drain(frame);
    return code == AVERROR_EOF ? 0 : code;
}

int Measurement::drain(AVFrame* frame)
{
    int ended = 0;
    for (Output& output : outputs_) {
        int code = 0;
        while ((code = av_buffersink_get_frame(output.sink, frame)) >= 0) {
            // Samples before the span prepare the meters; those after it are
            // the next measurement's.
            auto count = static_cast<std::size_t>(frame->nb_samples);
            std::size_t primed = 0;
            if (frame->pts != AV_NOPTS_VALUE && frame->sample_rate > 0) {
                const double at = frame->pts * av_q2d(av_buffersink_get_time_base(output.sink));
                const auto samples_until = [&](double time) {
                    return static_cast<std::size_t>(
                        std::clamp(std::llround((time - at) * frame->sample_rate), 0LL, static_cast<long long>(count)));
                };
                if (std::isfinite(span_.to))
                    count = samples_until(span_.to);
                if (std::isfinite(span_.from))
                    primed = samples_until(span_.from);
            }
            const auto* const* planes = reinterpret_cast<const float* const*>(frame->extended_data);
            const std::size_t channels = static_cast<std::size_t>(frame->ch_layout.nb_channels);
            shifted_.resize(channels);
            for (std::size_t c = 0; c < channels; ++c)
                shifted_[c] = planes[c] + primed;
            for (std::size_t m = 0; m < output.meters.size(); ++m) {
                LoudnessMeter& meter = output.meters[m];
                const std::size_t first = output.merged() ? m : 0;
                if (primed)
                    meter.prime(planes + first, primed);
                if (count > primed)
                    meter.add(shifted_.data() + first, count - primed);
            }
            av_frame_unref(frame);
        }
        if (code == AVERROR_EOF)
            ++ended;
        else if (code != AVERROR(EAGAIN))
            return code;
    }
    return ended == static_cast<int>(outputs_.size()) ? AVERROR_EOF : 0;
}

std::vector<Loudness> Measurement::results() const
{
    std::vector<Loudness> loudness;
    for (const Output& output : outputs_)
        for (const LoudnessMeter& meter : output.meters)
            loudness.push_back(meter.result());
    return loudness;
}

double louder_of(const std::vector<Loudness>& tracks)
{
    double louder = -70;
    for (const Loudness& track : tracks)
        louder = std::max(louder, track.integrated_lufs);
    return louder;
}

double highest_peak(const std::vector<Loudness>& tracks)
{
    double peak = -120;
    for (const Loudness& track : tracks)
        peak = std::max(peak, track.true_peak_dbtp);
    return peak;
}

}  // namespace

namespace {

// A song at least this long is measured in two parts side by side.
constexpr double kSplitSeconds = 20;
// How far before its part the second one starts reading, for the seek
// landing early enough.
constexpr double kSeekMargin = 1;

// Measures the span of the song; stopped is asked once per packet read.
std::string measure_part(const engine::InputContextPtr& input, const std::string& graph, const std::string& chain,
                         int rate, Span span, const StopAsked& stopped, ExcerptCollector* excerpt,
                         Measurement& measurement)
{
    if (std::string error = measurement.build(*input, graph, chain, rate, excerpt); !error.empty())
        return error;
    measurement.set_span(span);
    for (unsigned i = 0; i < input->nb_streams; ++i)
        input->streams[i]->discard = measurement.sources().contains(static_cast<int>(i)) ? AVDISCARD_DEFAULT
                                                                                         : AVDISCARD_ALL;
    if (std::isfinite(span.from)) {
        const std::int64_t to = std::llround((span.from - kSeekMargin) * AV_TIME_BASE);
        avformat_seek_file(input.get(), -1, INT64_MIN, to, to, 0);
    }
    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    if (!packet || !frame)
        return "out of memory";
    int code = 0;
    while (code >= 0 && !measurement.past_span() && av_read_frame(input.get(), packet.get()) >= 0) {
        code = measurement.feed(packet.get(), frame.get());
        av_packet_unref(packet.get());
        if (stopped && stopped())
            return "stopped";
    }
    if (code >= 0)
        code = measurement.finish(frame.get());
    return code < 0 ? "cannot measure the loudness: " + engine::library_error_text(code) : std::string();
}

// Where a long song is cut in two: the middle; nothing for a song too short
// to gain.
std::optional<double> split_point(const AVFormatContext& input)
{
    const double length = song_length_seconds(input);
    if (length < kSplitSeconds)
        return std::nullopt;
    return song_start_seconds(input) + length / 2;
}

}  // namespace

SongLoudness measure_song_loudness(const std::string& narrow_path, const std::string& graph, const std::string& chain,
                                   int rate, const StopAsked& stopped, ExcerptCollector* excerpt)
{
    SongLoudness song;
    engine::InputContextPtr input;
    song.error = open_song(narrow_path, input);
    if (excerpt && song.error.empty())
        song.error = excerpt->prepare(*input);
    if (!song.error.empty())
        return song;
    Measurement first;
    const std::optional<double> split = split_point(*input);
    if (!split) {
        song.error = measure_part(input, graph, chain, rate, Span{}, stopped, excerpt, first);
        if (song.error.empty())
            song.tracks = first.results();
        return song;
    }
    // The two parts on two threads: the second reads from the split to the
    // end while this one reads up to it, each gathering the excerpt's part
    // in its span, and is told to stop when this one is.
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool second_done = false;
    Measurement second;
    std::string second_error;
    const std::unique_ptr<ExcerptCollector> later_excerpt = excerpt ? excerpt->for_the_same_tracks() : nullptr;
    std::thread second_part([&] {
        engine::InputContextPtr own;
        second_error = open_song(narrow_path, own);
        if (second_error.empty() && later_excerpt)
            second_error = later_excerpt->prepare(*own);
        if (second_error.empty())
            second_error = measure_part(own, graph, chain, rate, Span{*split, Span{}.to},
                                        [&stop] { return stop.load(); }, later_excerpt.get(), second);
        const std::lock_guard lock(done_mutex);
        second_done = true;
        done_changed.notify_one();
    });
    const auto asked = [&] {
        if (stopped && stopped())
            stop.store(true);
        return stop.load();
    };
    song.error = measure_part(input, graph, chain, rate, Span{Span{}.from, *split}, asked, excerpt, first);
    if (!song.error.empty())
        stop.store(true);
    // The batch still hears from a song whose second part takes longer.
    for (std::unique_lock lock(done_mutex);
         !done_changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return second_done; });)
        asked();
    second_part.join();
    if (song.error.empty())
        song.error = second_error;
    if (!song.error.empty())
        return song;
    first.append(second);
    if (excerpt)
        excerpt->append(*later_excerpt, *split);
    song.tracks = first.results();
    return song;
}

std::string loudness_chain(double gain_db, bool limit, int rate)
{
    std::string chain = "volume=" + decimal_text(gain_db, 2) + "dB";
    if (limit) {
        const std::string oversampled = std::to_string(4 * rate);
        chain += ",aresample=" + oversampled + ",alimiter=limit=" + decimal_text(std::pow(10.0, kLimiterDbfs / 20), 4)
                 + ":level=0:latency=1,aresample=" + std::to_string(rate);
    }
    return chain;
}

LoudnessPlan plan_song_loudness(const std::string& narrow_path, const std::string& graph, int rate,
                                double target_lufs, const StopAsked& stopped, ExcerptCollector* excerpt)
{
    LoudnessPlan plan;
    const SongLoudness song = measure_song_loudness(narrow_path, graph, {}, rate, stopped, excerpt);
    plan.tracks = song.tracks;
    plan.error = song.error;
    const double louder = louder_of(plan.tracks);
    if (!plan.error.empty() || louder <= -70)
        return plan;
    plan.gain_db = target_lufs - louder;
    plan.limit = highest_peak(plan.tracks) + plan.gain_db > kPeakCeilingDbtp;
    plan.reached_lufs = target_lufs;
    // The limiter takes some loudness with the peaks; measured, and made up.
    for (int round = 0; plan.limit && round < 3; ++round) {
        const SongLoudness limited =
            measure_song_loudness(narrow_path, graph, loudness_chain(plan.gain_db, true, rate), rate, stopped);
        if (!limited.error.empty()) {
            plan.error = limited.error;
            return plan;
        }
        plan.reached_lufs = louder_of(limited.tracks);
        const double short_by = target_lufs - plan.reached_lufs;
        if (std::abs(short_by) < 0.2)
            break;
        plan.gain_db += short_by;
    }
    return plan;
}

std::string describe(const LoudnessPlan& plan, double target_lufs)
{
    std::string text = "loudness:";
    for (std::size_t t = 0; t < plan.tracks.size(); ++t)
        text += std::string(t ? "," : "") + " track " + std::to_string(t + 1) + " "
                + decimal_text(plan.tracks[t].integrated_lufs, 1) + " LUFS (peak "
                + decimal_text(plan.tracks[t].true_peak_dbtp, 1) + " dBTP)";
    if (!plan.error.empty())
        return text + "; cannot measure: " + plan.error;
    if (louder_of(plan.tracks) <= -70)
        return text + "; silent, left as it is";
    text += "; gain " + decimal_text(plan.gain_db, 1, true) + " dB to " + decimal_text(target_lufs, 1) + " LUFS";
    if (plan.limit)
        text += ", peaks held by the limiter (reaches " + decimal_text(plan.reached_lufs, 1) + " LUFS)";
    return text;
}

}  // namespace cantora::jobs
