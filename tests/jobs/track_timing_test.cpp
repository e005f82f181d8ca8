// Songs whose tracks start after the picture (a VOB cut mid-song, a lost
// first second), probed, built and converted the way the batch does: each
// track's sound still comes out at its moment against the picture, on
// whichever channel the mapping puts it, and the merged audio lasts as long
// as the picture.
#include "batch_harness.h"
#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/narrow_text.h"
#include "jobs/tasks/engine_arguments.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

constexpr double kSongSeconds = 6.0;
// Where each track sounds, on the song's clock (its first picture at 0).
const std::vector<double> kBursts = {2.0, 4.5};
constexpr double kBurstSeconds = 0.05;

// Silence with a short loud 1 kHz burst at each of kBursts.
double bursts(int, std::int64_t n, int rate)
{
    const double t = static_cast<double>(n) / rate;
    for (double at : kBursts)
        if (t >= at && t < at + kBurstSeconds)
            return 0.7 * std::sin(2 * std::numbers::pi * std::fmod(t * 1000.0, 1.0));
    return 0;
}

struct ChannelAudio {
    std::string error;
    double first_picture = 0;  // seconds, the output's clock
    double audio_start = 0;    // seconds, the output's clock
    int rate = 0;
    std::vector<std::vector<float>> channels;
};

float sample_at(const AVFrame* frame, int channel, int i)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int at = planar ? i : i * frame->ch_layout.nb_channels + channel;
    const std::uint8_t* data = frame->extended_data[planar ? channel : 0];
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const std::int16_t*>(data)[at] / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[at];
    default: return 0;
    }
}

// The first audio stream of an output, decoded, with where it and the
// picture start.
ChannelAudio decode_channels(const std::string& path)
{
    ChannelAudio result;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        result.error = "cannot open: " + engine::library_error_text(ret);
        return result;
    }
    engine::InputContextPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        result.error = "no stream information";
        return result;
    }
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (video < 0 || audio < 0) {
        result.error = "no picture or no audio";
        return result;
    }
    const AVStream* picture = input->streams[video];
    const AVStream* sound = input->streams[audio];
    if (picture->start_time == AV_NOPTS_VALUE || sound->start_time == AV_NOPTS_VALUE) {
        result.error = "a stream without a start";
        return result;
    }
    result.first_picture = picture->start_time * av_q2d(picture->time_base);
    result.audio_start = sound->start_time * av_q2d(sound->time_base);

    const AVCodec* codec = avcodec_find_decoder(sound->codecpar->codec_id);
    engine::CodecContextPtr decoder(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!decoder || avcodec_parameters_to_context(decoder.get(), sound->codecpar) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        result.error = "cannot open the audio decoder";
        return result;
    }
    result.rate = decoder->sample_rate;
    result.channels.resize(static_cast<std::size_t>(decoder->ch_layout.nb_channels));
    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            for (int c = 0; c < frame->ch_layout.nb_channels && c < static_cast<int>(result.channels.size()); ++c)
                for (int i = 0; i < frame->nb_samples; ++i)
                    result.channels[static_cast<std::size_t>(c)].push_back(sample_at(frame.get(), c, i));
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == audio && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            drain();
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    return result;
}

// Where each burst of a channel begins, in seconds after the first picture:
// a loud sample after at least half a second of quiet.
std::vector<double> burst_moments(const ChannelAudio& audio, std::size_t channel)
{
    std::vector<double> moments;
    const std::vector<float>& samples = audio.channels.at(channel);
    std::int64_t last_loud = -audio.rate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < 0.2f)
            continue;
        const auto n = static_cast<std::int64_t>(i);
        if (n - last_loud > audio.rate / 2)
            moments.push_back(audio.audio_start - audio.first_picture + static_cast<double>(n) / audio.rate);
        last_loud = n;
    }
    return moments;
}

mksample::AudioTrackSpec burst_track(double start_seconds)
{
    mksample::AudioTrackSpec track;
    track.start_seconds = start_seconds;
    track.signal = bursts;
    return track;
}

TEST(TrackTiming, MergedTracksSoundAtTheirMomentsWhateverTheyStart)
{
    const struct {
        const char* name;
        double track1_start, track2_start;
        jobs::TrackMapping mapping;
    } cases[] = {
        {"together_left_right", 0, 0, jobs::TrackMapping::Track1LeftTrack2Right},
        {"track2_late_left_right", 0, 1.0, jobs::TrackMapping::Track1LeftTrack2Right},
        {"track2_late_right_left", 0, 1.0, jobs::TrackMapping::Track1RightTrack2Left},
        {"track1_late_left_right", 0.5, 0, jobs::TrackMapping::Track1LeftTrack2Right},
        {"track1_late_right_left", 0.5, 0, jobs::TrackMapping::Track1RightTrack2Left},
    };
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mksample::SampleSpec song = small_two_track_song(kSongSeconds);
        song.audio = {burst_track(c.track1_start), burst_track(c.track2_start)};
        const std::string input = dir.file(std::string(c.name) + ".mpg");
        ASSERT_TRUE(write_song(song, input));

        jobs::ConversionSettings settings;
        settings.encoding_type = 1;  // PAL DVD
        settings.track_mapping = c.mapping;
        settings.output_folder = jobs::from_narrow(dir.file("out") + "/");
        const BatchRun run = run_batch_in_process({input}, settings);
        ASSERT_TRUE(run.ended);
        ASSERT_TRUE(run.probes.at(0).accepted());
        const jobs::ConversionTask& task = *run.probes[0].task;
        const bool together = c.track1_start == c.track2_start;
        EXPECT_NEAR(task.audio_tracks.at(1).start_seconds - task.audio_tracks.at(0).start_seconds,
                    c.track2_start - c.track1_start, 0.03);
        // Songs whose tracks start together keep the merge as it was.
        const jobs::EngineArguments arguments = jobs::build_engine_arguments(settings, task);
        EXPECT_EQ(arguments.join(u' ').contains(QStringLiteral("aresample")), !together) << arguments.join(u' ').toStdString();
        ASSERT_EQ(run.outcomes.size(), 1u);
        ASSERT_TRUE(run.outcomes[0].succeeded())
            << run.outcomes[0].failure_reason.toStdString() << "\n" << run.tasks.at(0).engine_log.toStdString();

        const std::string output = dir.file("out/" + std::string(c.name) + ".mpg");
        const ChannelAudio audio = decode_channels(output);
        ASSERT_EQ(audio.error, "");
        ASSERT_EQ(audio.channels.size(), 2u);
        for (std::size_t channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(channel == 0 ? "left" : "right");
            const std::vector<double> found = burst_moments(audio, channel);
            ASSERT_EQ(found.size(), kBursts.size());
            for (std::size_t k = 0; k < kBursts.size(); ++k)
                EXPECT_NEAR(found[k], kBursts[k], 0.04);
        }
        const DecodedOutput decoded = decode_output(output);
        ASSERT_EQ(decoded.error, "");
        EXPECT_NEAR(static_cast<double>(decoded.audio_samples) / decoded.sample_rate, decoded.video_seconds, 0.1);
    }
}

struct LatePacket {
    std::size_t offset = 0;
    int stream_id = 0;
    std::int64_t scr = 0, dts = 0;  // 90 kHz
};

std::int64_t timestamp_at(const std::vector<unsigned char>& b, std::size_t at)
{
    return (static_cast<std::int64_t>(b[at] & 0x0e) << 29) | (static_cast<std::int64_t>(b[at + 1]) << 22)
           | (static_cast<std::int64_t>(b[at + 2] & 0xfe) << 14) | (static_cast<std::int64_t>(b[at + 3]) << 7)
           | (b[at + 4] >> 1);
}

// Walks an MPEG-1 program stream's packs and returns the timed packets that
// arrive (their pack's SCR) after they are due (their DTS, else PTS), and
// how many timed packets were read.
std::vector<LatePacket> late_packets(const std::vector<unsigned char>& b, int& timed)
{
    std::vector<LatePacket> late;
    std::int64_t scr = -1;
    std::size_t at = 0;
    timed = 0;
    while (at + 6 <= b.size()) {
        // A VCD pads its sectors with zeros after the end code of a track
        // and between runs; the next pack starts in step again.
        if (b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1 || b[at + 3] == 0xb9) {
            ++at;
            continue;
        }
        const int id = b[at + 3];
        if (id < 0xb9) {
            ++at;
            continue;
        }
        if (id == 0xba) {
            if (at + 12 > b.size())
                break;
            scr = timestamp_at(b, at + 4);
            at += 12;
            continue;
        }
        const std::size_t length = (static_cast<std::size_t>(b[at + 4]) << 8) | b[at + 5];
        const std::size_t end = at + 6 + length;
        if ((id & 0xe0) == 0xc0 || (id & 0xf0) == 0xe0) {
            std::size_t p = at + 6;
            while (p < end && b[p] == 0xff)
                ++p;
            if (p < end && (b[p] & 0xc0) == 0x40)
                p += 2;
            std::int64_t due = -1;
            if (p + 10 <= end && (b[p] & 0xf0) == 0x30)
                due = timestamp_at(b, p + 5);
            else if (p + 5 <= end && (b[p] & 0xf0) == 0x20)
                due = timestamp_at(b, p);
            if (due >= 0) {
                ++timed;
                if (scr > due)
                    late.push_back({at, id, scr, due});
            }
        }
        at = end;
    }
    return late;
}

// A VCD's multiplex carries the picture and the merged track together only
// if their rates fit in it; else the muxer's clock falls behind and packets
// arrive later and later after they are due.
TEST(TrackTiming, EveryVcdPacketArrivesBeforeItIsDue)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    mksample::SampleSpec song = small_two_track_song(120.0);
    const std::string input = dir.file("long.mpg");
    ASSERT_TRUE(write_song(song, input));
    jobs::ConversionSettings settings;  // PAL VCD, track 1 left
    settings.output_folder = jobs::from_narrow(dir.file("out") + "/");
    const BatchRun run = run_batch_in_process({input}, settings);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.outcomes.size(), 1u);
    ASSERT_TRUE(run.outcomes[0].succeeded()) << run.outcomes[0].failure_reason.toStdString();

    std::ifstream file(dir.file("out/long.mpg"), std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    int timed = 0;
    const std::vector<LatePacket> late = late_packets(bytes, timed);
    EXPECT_GT(timed, 120 * 25);  // the whole file was walked
    EXPECT_TRUE(late.empty()) << late.size() << " late packets; the first at byte " << late.front().offset
                              << " of stream 0x" << std::hex << late.front().stream_id << std::dec << ", "
                              << (late.front().scr - late.front().dts) / 90.0 << " ms late";
}

}  // namespace
}  // namespace cantora::test
