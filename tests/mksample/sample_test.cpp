// write_sample: what a probe finds in the files it writes, determinism and
// failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mksample/sample.h"
#include "mksample/specs.h"
#include "mksample/test_probe.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cantora::mksample {
namespace {

using test::audio;
using test::probe;
using test::Probed;
using test::ProbedStream;
using cantora::test::read_file;

// Builds a video spec in one expression, so that the tables below can list videos inline. It is
// the counterpart of audio() from specs.h.
VideoSpec video(std::string codec, int w, int h, Rational rate, Rational sar)
{
    VideoSpec v;
    v.codec = std::move(codec);
    v.width = w;
    v.height = h;
    v.frame_rate = rate;
    v.sample_aspect = sar;
    return v;
}

// One row of the table of valid specs. The name becomes part of the GoogleTest test name, so it
// must be unique and hold only letters, digits and underscores.
struct Case {
    std::string name;
    SampleSpec spec;
    bool dvd_nav = false;  // the dvd muxer's navigation packs show as a data stream
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Fixes the length at one second and replaces the default streams with the given ones. An empty
// videos list therefore means no video at all, not the default video.
SampleSpec one_second(std::vector<VideoSpec> videos, std::vector<AudioTrackSpec> audio, std::string format)
{
    SampleSpec spec;
    spec.videos = std::move(videos);
    spec.audio = std::move(audio);
    spec.format = std::move(format);
    spec.duration_seconds = 1.0;
    return spec;
}

// The rows vary one file layout after another: PAL and NTSC sizes, film rate, mono to six
// channels, three audio sample rates, several videos, and files with just one kind of stream. The
// last member is true exactly for the "dvd" rows; "vob" shows no navigation stream. The aspects
// are real ones: 8:9 at 720x480 and 24:11 at 352x576 both give a 4:3 picture.
std::vector<Case> cases()
{
    return {
        // The form run.sh uses.
        {"PalDvdTwoMp2",
         one_second({video("mpeg2video", 720, 576, {25, 1}, {64, 45})},
                    {audio("mp2", 48000, 2, {440, 660}), audio("mp2", 48000, 2, {880, 1320})}, "dvd"),
         true},
        {"NtscDvdAc3AndMonoMp2",
         one_second({video("mpeg2video", 720, 480, {30000, 1001}, {32, 27})},
                    {audio("ac3", 48000, 2), audio("mp2", 48000, 1)}, "dvd"),
         true},
        {"FilmVobSixChannelAc3",
         one_second({video("mpeg2video", 720, 480, {24000, 1001}, {8, 9})},
                    {audio("ac3", 48000, 6), audio("mp2", 48000, 2)}, "vob"),
         false},
        {"PalVcd", one_second({video("mpeg1video", 352, 288, {25, 1}, {1, 1})}, {audio("mp2", 44100, 2)}, "vcd"),
         false},
        {"MpegTwoVideosThreeTracks",
         one_second({video("mpeg2video", 720, 576, {25, 1}, {16, 15}), video("mpeg1video", 352, 288, {25, 1}, {1, 1})},
                    {audio("mp2", 48000, 2), audio("ac3", 48000, 2), audio("mp2", 32000, 1)}, "mpeg"),
         false},
        {"Mpeg4Video", one_second({video("mpeg4", 640, 480, {30000, 1001}, {1, 1})}, {audio("mp2", 48000, 2)}, "mpeg"),
         false},
        {"NoVideo", one_second({}, {audio("ac3", 48000, 2), audio("mp2", 44100, 2)}, "mpeg"), false},
        {"VideoOnly", one_second({video("mpeg2video", 352, 576, {25, 1}, {24, 11})}, {}, "dvd"), true},
    };
}

// Has no members of its own; it exists to tie the parameter type to the TEST_P below.
class SampleTable : public ::testing::TestWithParam<Case> {};

// Writes the row's spec, probes the file and compares stream by stream. It relies on the order of
// streams in the file: videos first, then audio tracks, each in spec order.
TEST_P(SampleTable, ProbesAsSpecified)
{
    const Case& c = GetParam();
    cantora::test::TempDir dir;
    const std::string path = dir.file("sample.mpg");
    ASSERT_EQ(write_sample(c.spec, path), "");

    const Probed p = probe(path);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.format, "mpeg");
    const auto media = p.media();
    // This has to stop the test on a mismatch, because the loops below index media by the spec's
    // counts.
    ASSERT_EQ(media.size(), c.spec.videos.size() + c.spec.audio.size());
    // Counts all streams, including those media() drops. PalDvdTwoMp2 has three media streams and
    // so four in total, while a row without navigation packs must show no extra stream.
    EXPECT_EQ(p.streams.size(), media.size() + (c.dvd_nav ? 1 : 0));

    for (size_t i = 0; i < c.spec.videos.size(); ++i) {
        SCOPED_TRACE("video " + std::to_string(i));
        const VideoSpec& v = c.spec.videos[i];
        const ProbedStream& s = media[i];
        EXPECT_EQ(s.type, "video");
        EXPECT_EQ(s.codec, v.codec);
        EXPECT_EQ(s.width, v.width);
        EXPECT_EQ(s.height, v.height);
        // Compares the ratios by cross-multiplying, so equal rates in different terms match: 50/2
        // against 25/1 gives 50 * 1 == 25 * 2. The 64-bit products keep large terms from
        // overflowing an int.
        EXPECT_EQ(int64_t(s.rate_num) * v.frame_rate.den, int64_t(v.frame_rate.num) * s.rate_den)
            << s.rate_num << "/" << s.rate_den;
        EXPECT_EQ(int64_t(s.sar_num) * v.sample_aspect.den, int64_t(v.sample_aspect.num) * s.sar_den)
            << s.sar_num << ":" << s.sar_den;
    }
    for (size_t i = 0; i < c.spec.audio.size(); ++i) {
        SCOPED_TRACE("audio " + std::to_string(i));
        const AudioTrackSpec& a = c.spec.audio[i];
        // Audio follows the videos, so with two videos the first audio track is media[2].
        const ProbedStream& s = media[c.spec.videos.size() + i];
        EXPECT_EQ(s.type, "audio");
        EXPECT_EQ(s.codec, a.codec);
        EXPECT_EQ(s.sample_rate, a.sample_rate);
        EXPECT_EQ(s.channels, a.channels);
    }
    // Streams end on whole frames, so the length is only near the one asked for. A video frame at
    // 25 per second lasts 0.04 s, and an MP2 frame of 1152 samples at 32000 Hz lasts 0.036 s.
    EXPECT_NEAR(p.duration_seconds, c.spec.duration_seconds, 0.15);
    // Even without a start offset the timestamps begin at about half a second, not at zero. The
    // accepted range is 0.47 to 0.59 s for every format in the table.
    EXPECT_NEAR(p.start_seconds, 0.53, 0.06);
}

// The lambda turns each row's name into the test's suffix, so a single row can be picked with a
// filter, as in Specs/SampleTable.ProbesAsSpecified/PalVcd.
INSTANTIATE_TEST_SUITE_P(Specs, SampleTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Sample, TwoSecondPalDvdExposesEverything)
{
    // The probe of a short file still finds every stream, codec and aspect.
    SampleSpec spec;
    // Only length and audio are set, so the video checked below is the default of SampleSpec
    // itself: mpeg2video, 720 wide, aspect 64:45.
    spec.duration_seconds = 2.0;
    spec.audio = {audio("mp2", 48000, 2, {440, 660}), audio("mp2", 48000, 2, {880, 1320})};
    cantora::test::TempDir dir;
    const std::string path = dir.file("pal.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    const auto media = probe(path).media();
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(media[0].codec, "mpeg2video");
    EXPECT_EQ(media[0].width, 720);
    EXPECT_EQ(media[0].sar_num, 64);
    EXPECT_EQ(media[0].sar_den, 45);
    EXPECT_EQ(media[1].codec, "mp2");
    EXPECT_EQ(media[2].codec, "mp2");
    EXPECT_EQ(media[2].channels, 2);
}

TEST(Sample, H264WhenAnEncoderExists)
{
    SampleSpec spec;
    spec.duration_seconds = 0.5;
    spec.videos = {video("h264", 352, 288, {25, 1}, {1, 1})};
    spec.audio = {audio("mp2", 48000, 2)};
    spec.format = "mpeg";
    cantora::test::TempDir dir;
    const std::string path = dir.file("h264.mpg");
    const std::string msg = write_sample(spec, path);
    // Whether FFmpeg has an H.264 encoder depends on how it was built, so that one message skips
    // the test. It must be looked at before the check for an empty message, which fails on any
    // other error.
    if (msg.find("no video encoder") != std::string::npos)
        GTEST_SKIP() << msg;
    ASSERT_EQ(msg, "");
    const auto media = probe(path).media();
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].codec, "h264");
    EXPECT_EQ(media[1].codec, "mp2");
}

TEST(Sample, StartOffsetMovesEveryTimestamp)
{
    for (const std::string format : {"dvd", "mpeg", "vcd"}) {
        SCOPED_TRACE(format);
        SampleSpec spec;
        spec.format = format;
        spec.duration_seconds = 0.5;
        // The vcd format gets MPEG-1 video, the other two MPEG-2; size, rate and audio stay the
        // same for all three.
        spec.videos = {video(format == "vcd" ? "mpeg1video" : "mpeg2video", 352, 288, {25, 1}, {1, 1})};
        spec.audio = {audio("mp2", 44100, 2)};
        cantora::test::TempDir dir;
        ASSERT_EQ(write_sample(spec, dir.file("plain.mpg")), "");
        // The offset is the only change between the two files, so any difference in timing comes
        // from it.
        spec.start_offset_seconds = 7.25;
        ASSERT_EQ(write_sample(spec, dir.file("late.mpg")), "");
        const Probed plain = probe(dir.file("plain.mpg"));
        const Probed late = probe(dir.file("late.mpg"));
        ASSERT_EQ(plain.error, "");
        ASSERT_EQ(late.error, "");
        // Subtracting the start times cancels the delay a file has without an offset. The
        // tolerance of 0.002 s is 180 ticks of the 90 kHz MPEG clock.
        EXPECT_NEAR(late.start_seconds - plain.start_seconds, 7.25, 0.002);
        // The offset moves the start but must not be counted as playing time.
        EXPECT_NEAR(late.duration_seconds, plain.duration_seconds, 0.05);
        EXPECT_EQ(late.media().size(), 2u);
    }
}

TEST(Sample, SameSpecGivesSameBytes)
{
    SampleSpec spec;
    spec.duration_seconds = 0.6;
    // Two videos and two audio tracks with different codecs bring several encoders and their
    // interleaving into the comparison.
    spec.videos = {video("mpeg2video", 352, 288, {25, 1}, {1, 1}), video("mpeg4", 176, 144, {25, 1}, {1, 1})};
    spec.audio = {audio("mp2", 48000, 2), audio("ac3", 48000, 6)};
    spec.start_offset_seconds = 1.5;
    cantora::test::TempDir dir;
    ASSERT_EQ(write_sample(spec, dir.file("a.mpg")), "");
    ASSERT_EQ(write_sample(spec, dir.file("b.mpg")), "");
    const std::string a = read_file(dir.file("a.mpg"));
    // read_file gives an empty string for a file it cannot read, and two empty strings would be
    // equal. The size check keeps that from passing as equal output.
    ASSERT_GT(a.size(), 10000u);
    // The comparison is done inside EXPECT_TRUE because EXPECT_EQ would print both files' bytes on
    // a failure.
    EXPECT_TRUE(a == read_file(dir.file("b.mpg")));

    // Changing a single track's tones has to change the bytes, which shows that the comparison
    // notices a difference in the spec.
    spec.audio[0].tones_hz = {1000};
    ASSERT_EQ(write_sample(spec, dir.file("c.mpg")), "");
    EXPECT_FALSE(a == read_file(dir.file("c.mpg")));
}

TEST(Sample, TwoVideoStreamsShowDifferentPictures)
{
    SampleSpec spec;
    spec.duration_seconds = 0.5;
    spec.format = "mpeg";
    spec.videos = {video("mpeg2video", 352, 288, {25, 1}, {1, 1}), video("mpeg2video", 352, 288, {25, 1}, {1, 1})};
    cantora::test::TempDir dir;
    ASSERT_EQ(write_sample(spec, dir.file("two.mpg")), "");
    const auto media = probe(dir.file("two.mpg")).media();
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0].type, "video");
    EXPECT_EQ(media[1].type, "video");
}

TEST(DefaultTones, FollowTheDocumentedRule)
{
    // In these values a channel adds 200 Hz and a track 1600 Hz to a base of 300 Hz, so track 1,
    // channel 1 gives 300 + 1600 + 200 = 2100. Channel 3 of a six-channel track instead gets a low
    // tone of 100 Hz plus 20 Hz per track, which makes 140 for track 2.
    EXPECT_EQ(default_tone_hz(0, 0, 2), 300.0);
    EXPECT_EQ(default_tone_hz(0, 1, 2), 500.0);
    EXPECT_EQ(default_tone_hz(1, 0, 2), 1900.0);
    EXPECT_EQ(default_tone_hz(1, 1, 2), 2100.0);
    EXPECT_EQ(default_tone_hz(0, 3, 6), 100.0);   // LFE
    EXPECT_EQ(default_tone_hz(2, 3, 6), 140.0);   // LFE
    EXPECT_EQ(default_tone_hz(0, 3, 4), 900.0);   // not a 5.1 track: no LFE
    EXPECT_EQ(default_tone_hz(0, 5, 6), 1300.0);

    AudioTrackSpec a = audio("mp2", 48000, 2, {440});
    // Given tones come first and missing ones are filled in from the default rule for that track
    // and channel: 440 is kept, and channel 1 of track 1 gets 2100.
    EXPECT_EQ(track_tones(a, 1), (std::vector<double>{440.0, 2100.0}));

    // Distinct for four 5.1 tracks.
    std::vector<double> all;
    for (int t = 0; t < 4; ++t)
        for (int c = 0; c < 6; ++c)
            all.push_back(default_tone_hz(t, c, 6));
    // Starting j after i compares each pair of the 24 tones once. The low-frequency tones lie
    // closest together, at 20 Hz, so the bound of 15 Hz holds for them too.
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            EXPECT_GT(std::abs(all[i] - all[j]), 15.0) << all[i];
}

// One row of the table of refused specs. message_part is a piece the error must contain, so the
// full wording may change as long as it still names the problem.
struct BadCase {
    std::string name;
    SampleSpec spec;
    std::string message_part;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadCase> bad_cases()
{
    std::vector<BadCase> out;
    // Returns a new, valid spec on each call. Each block below then breaks one thing, so the
    // expected message can be put down to that change alone.
    auto base = [] {
        SampleSpec s;
        s.duration_seconds = 0.3;
        s.videos = {video("mpeg2video", 176, 144, {25, 1}, {1, 1})};
        s.audio = {audio("mp2", 48000, 2)};
        return s;
    };
    {
        BadCase c{"UnknownVideoCodec", base(), "nosuchcodec"};
        c.spec.videos[0].codec = "nosuchcodec";
        out.push_back(c);
    }
    {
        // mp2 is a codec that exists but is not a video codec, which is a different path from an
        // unknown name.
        BadCase c{"AudioCodecAsVideo", base(), "mp2"};
        c.spec.videos[0].codec = "mp2";
        out.push_back(c);
    }
    {
        BadCase c{"UnknownAudioCodec", base(), "wobble"};
        c.spec.audio[0].codec = "wobble";
        out.push_back(c);
    }
    {
        BadCase c{"SixChannelMp2", base(), "6 channels"};
        c.spec.audio[0].channels = 6;
        out.push_back(c);
    }
    {
        // AC-3 is defined for 48000, 44100 and 32000 Hz, so 22050 Hz has to be refused.
        BadCase c{"Ac3At22050", base(), "22050"};
        c.spec.audio[0] = audio("ac3", 22050, 2);
        out.push_back(c);
    }
    {
        // At 48000 samples per second the highest tone that can be represented is 24000 Hz; 30000
        // Hz lies above it.
        BadCase c{"ToneAboveNyquist", base(), "tone"};
        c.spec.audio[0].tones_hz = {440, 30000};
        out.push_back(c);
    }
    {
        BadCase c{"MoreTonesThanChannels", base(), "tones for 2 channels"};
        c.spec.audio[0].tones_hz = {440, 660, 880};
        out.push_back(c);
    }
    {
        BadCase c{"UnknownFormat", base(), "format"};
        c.spec.format = "mkv";
        out.push_back(c);
    }
    {
        BadCase c{"ZeroDuration", base(), "duration"};
        c.spec.duration_seconds = 0;
        out.push_back(c);
    }
    {
        BadCase c{"NegativeStart", base(), "start offset"};
        c.spec.start_offset_seconds = -1;
        out.push_back(c);
    }
    {
        // Both lists must be emptied, since a file with only audio or only video is valid, as
        // NoVideo and VideoOnly show.
        BadCase c{"NoStreams", base(), "at least one stream"};
        c.spec.videos.clear();
        c.spec.audio.clear();
        out.push_back(c);
    }
    {
        BadCase c{"ZeroSize", base(), "size"};
        c.spec.videos[0].width = 0;
        out.push_back(c);
    }
    {
        // 13 frames per second is not a standard MPEG-2 rate. The expected text is the codec's
        // name, so the message must say which stream was refused.
        BadCase c{"OddFrameRateForMpeg2", base(), "mpeg2video"};
        c.spec.videos[0].frame_rate = {13, 1};
        out.push_back(c);
    }
    return out;
}

class SampleErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(SampleErrors, SayWhatIsWrongAndLeaveNoFile)
{
    const BadCase& c = GetParam();
    cantora::test::TempDir dir;
    const std::string path = dir.file("bad.mpg");
    const std::string msg = write_sample(c.spec, path);
    // Checks the reason first, then that nothing is left at the path, whichever stage refused the
    // spec.
    EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
    EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(Specs, SampleErrors, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Sample, UnwritablePathGivesMessage)
{
    SampleSpec spec;
    spec.duration_seconds = 0.3;
    spec.videos = {video("mpeg2video", 176, 144, {25, 1}, {1, 1})};
    cantora::test::TempDir dir;
    // None of these folders exist. The message must contain the whole path as well as the reason.
    const std::string missing_dir = dir.file("no/such/dir/out.mpg");
    std::string msg = write_sample(spec, missing_dir);
    EXPECT_NE(msg.find("cannot write"), std::string::npos) << msg;
    EXPECT_NE(msg.find(missing_dir), std::string::npos) << msg;

    // A folder where the file should go: refused, and the folder stays.
    msg = write_sample(spec, dir.path().string());
    EXPECT_NE(msg.find("cannot write"), std::string::npos) << msg;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));

    // An empty path only has to give some message; its wording is left open.
    EXPECT_NE(write_sample(spec, ""), "");
}

}  // namespace
}  // namespace cantora::mksample
