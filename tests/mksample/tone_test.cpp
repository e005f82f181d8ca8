// dominant_frequencies finds each channel's tone after MP2 or AC-3 coding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mksample/sample.h"
#include "mksample/specs.h"
#include "mksample/tone.h"
#include "support/temp_dir.h"

namespace cantora::mksample {
namespace {

using test::audio;

// Compares one track's result with the wanted tones by channel. The ASSERTs return from this
// helper only, not from the calling test; the one on the size keeps the loop within dominant_hz. A
// tone may be off by 2 Hz.
void expect_tones(const ChannelTones& got, const std::vector<double>& want, int rate)
{
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.sample_rate, rate);
    ASSERT_EQ(got.dominant_hz.size(), want.size());
    for (size_t c = 0; c < want.size(); ++c)
        EXPECT_NEAR(got.dominant_hz[c], want[c], 2.0) << "channel " << c;
}

TEST(Tone, StereoMp2TracksOfTheDemo)
{
    SampleSpec spec;
    spec.duration_seconds = 1.0;
    // The spec has a default video, so it is emptied to get a file with audio only.
    spec.videos = {};
    spec.audio = {audio("mp2", 48000, 2, {440, 660}), audio("mp2", 48000, 2, {880, 1320})};
    cantora::test::TempDir dir;
    const std::string path = dir.file("demo.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    // The second argument picks the audio track, counted from 0. The two tracks carry different
    // tones, so reading the wrong one would show.
    expect_tones(dominant_frequencies(path, 0), {440, 660}, 48000);
    expect_tones(dominant_frequencies(path, 1), {880, 1320}, 48000);
}

TEST(Tone, WithVideoInFrontAndDefaultTones)
{
    SampleSpec spec;
    spec.duration_seconds = 1.0;
    spec.videos = {VideoSpec{}};
    spec.videos[0].width = 352;
    spec.videos[0].height = 288;
    // The first track names no tones and the second names only its first, so defaults have to fill
    // the gaps.
    spec.audio = {audio("mp2", 48000, 2), audio("ac3", 48000, 2, {1000})};
    cantora::test::TempDir dir;
    const std::string path = dir.file("defaults.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    // Track 0 is the first audio track although a video stream comes before it; 300 and 500 Hz are
    // its default tones.
    expect_tones(dominant_frequencies(path, 0), {300, 500}, 48000);
    expect_tones(dominant_frequencies(path, 1), {1000, default_tone_hz(1, 1, 2)}, 48000);
}

TEST(Tone, MonoMp2At44100And22050)
{
    SampleSpec spec;
    spec.duration_seconds = 0.8;
    spec.videos = {};
    // The tracks differ in sample rate within one file, so the expected rate is checked per track.
    // 523.25 Hz covers a tone that is not a whole number.
    spec.audio = {audio("mp2", 44100, 1, {523.25}), audio("mp2", 22050, 1, {1760})};
    spec.format = "mpeg";
    cantora::test::TempDir dir;
    const std::string path = dir.file("mono.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    expect_tones(dominant_frequencies(path, 0), {523.25}, 44100);
    expect_tones(dominant_frequencies(path, 1), {1760}, 22050);
}

TEST(Tone, SixChannelAc3)
{
    SampleSpec spec;
    spec.duration_seconds = 1.0;
    spec.videos = {};
    // The fourth channel of a 5.1 track is the low-frequency one, which carries only deep tones,
    // hence 120 Hz there. Six different tones also reveal channels in the wrong order.
    spec.audio = {audio("ac3", 48000, 6, {440, 660, 880, 120, 1320, 1760})};
    spec.format = "vob";
    cantora::test::TempDir dir;
    const std::string path = dir.file("surround.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    expect_tones(dominant_frequencies(path, 0), {440, 660, 880, 120, 1320, 1760}, 48000);
}

TEST(Tone, SixChannelAc3DefaultTones)
{
    SampleSpec spec;
    spec.duration_seconds = 0.6;
    spec.videos = {};
    // The stereo track in front makes the six-channel track number 1, and its default tones depend
    // on that number.
    spec.audio = {audio("ac3", 48000, 2), audio("ac3", 48000, 6)};
    cantora::test::TempDir dir;
    const std::string path = dir.file("surround-defaults.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    // The expected tones come from track_tones with the same track number, so this checks that the
    // written sound follows that rule.
    expect_tones(dominant_frequencies(path, 1), track_tones(spec.audio[1], 1), 48000);
}

TEST(Tone, StereoAc3At32000AndShortWindow)
{
    SampleSpec spec;
    spec.duration_seconds = 1.0;
    spec.videos = {};
    spec.audio = {audio("ac3", 32000, 2, {440, 445})};  // 5 Hz apart on different channels
    spec.format = "mpeg";
    cantora::test::TempDir dir;
    const std::string path = dir.file("ac3.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    // The tones lie further apart than the 2 Hz tolerance, so swapped channels would fail, even
    // with 0.5 passed as the third argument.
    expect_tones(dominant_frequencies(path, 0, 0.5), {440, 445}, 32000);
}

TEST(Tone, VcdWithVideo)
{
    SampleSpec spec;
    spec.duration_seconds = 1.0;
    spec.format = "vcd";
    // The members are filled in declaration order: codec, width, height, frame rate, sample
    // aspect.
    spec.videos = {VideoSpec{"mpeg1video", 352, 288, {25, 1}, {1, 1}}};
    spec.audio = {audio("mp2", 44100, 2, {440, 880})};
    cantora::test::TempDir dir;
    const std::string path = dir.file("vcd.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    expect_tones(dominant_frequencies(path, 0), {440, 880}, 44100);
}

TEST(Tone, Errors)
{
    cantora::test::TempDir dir;
    EXPECT_NE(dominant_frequencies(dir.file("missing.mpg"), 0).error, "");

    SampleSpec spec;
    spec.duration_seconds = 0.3;
    spec.videos = {VideoSpec{}};
    spec.videos[0].width = 176;
    spec.videos[0].height = 144;
    spec.audio = {audio("mp2", 48000, 2)};
    const std::string path = dir.file("one-track.mpg");
    ASSERT_EQ(write_sample(spec, path), "");
    // The file has one audio track, number 0, so number 1 is just past the end; the video stream
    // does not count. The message must name the number asked for, and no tones may come back.
    const ChannelTones none = dominant_frequencies(path, 1);
    EXPECT_NE(none.error.find("no audio stream number 1"), std::string::npos) << none.error;
    EXPECT_TRUE(none.dominant_hz.empty());
    EXPECT_NE(dominant_frequencies(path, -1).error, "");
}

}  // namespace
}  // namespace cantora::mksample
