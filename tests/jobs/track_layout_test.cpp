// Songs whose two tracks are not both stereo, probed, built and converted
// the way the batch does: track 1 still lands on the left channel and track 2
// on the right.
#include "batch_harness.h"
#include "jobs/base/narrow_text.h"
#include "mksample/tone.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

// The tones are 220 Hz apart and checked to within 10 Hz, so swapped tracks cannot pass.
constexpr double kTrack1Hz = 440;
constexpr double kTrack2Hz = 660;

// Gives every channel the same tone, so the track is recognised by its pitch however its channels
// are combined into one.
mksample::AudioTrackSpec track(const char* codec, int channels, double hz)
{
    mksample::AudioTrackSpec spec;
    spec.codec = codec;
    spec.channels = channels;
    spec.tones_hz.assign(static_cast<std::size_t>(channels), hz);
    return spec;
}

TEST(TrackLayouts, EachTrackLandsOnItsChannel)
{
    const struct {
        const char* name;
        mksample::AudioTrackSpec first, second;
    } cases[] = {
        {"surround_and_stereo", track("ac3", 6, kTrack1Hz), track("mp2", 2, kTrack2Hz)},
        {"two_mono", track("mp2", 1, kTrack1Hz), track("mp2", 1, kTrack2Hz)},
        {"stereo_and_mono", track("mp2", 2, kTrack1Hz), track("mp2", 1, kTrack2Hz)},
    };
    TempDir dir;
    jobs::ConversionSettings settings;
    settings.encoding_type = 1;  // PAL DVD 16:9, track 1 left
    settings.aspect_choice = 1;
    std::filesystem::create_directories(dir.file("out"));
    // The folder is handed over with its trailing slash. All cases share it, and their names keep
    // the files apart.
    settings.output_folder = jobs::from_narrow(dir.file("out") + "/");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mksample::SampleSpec song = pal_dvd_song();
        // Replaces only the audio, so the cases differ in nothing but their track layouts.
        song.audio = {c.first, c.second};
        const std::string input = dir.file(std::string(c.name) + ".mpg");
        ASSERT_TRUE(write_song(song, input));

        const BatchRun run = run_batch_in_process({input}, settings);
        // The assertions stop the test at the first failure, which keeps the later indexing within
        // range.
        ASSERT_TRUE(run.ended);
        ASSERT_TRUE(run.probes.at(0).accepted());
        const std::vector<jobs::AudioTrack>& tracks = run.probes[0].task->audio_tracks;
        ASSERT_EQ(tracks.size(), 2u);
        // Checks that the probe saw the layout the case is about, before the output is judged.
        EXPECT_EQ(tracks[0].channels, c.first.channels);
        EXPECT_EQ(tracks[1].channels, c.second.channels);
        ASSERT_EQ(run.outcomes.size(), 1u);
        ASSERT_TRUE(run.outcomes[0].succeeded()) << run.outcomes[0].failure_reason.toStdString();

        const std::string output = dir.file("out/" + std::string(c.name) + ".mpg");
        EXPECT_TRUE(valid_disc_output(output, 20));
        // Analyses the first audio track of the output, which must have two channels: entry 0 is
        // the left one and must carry track 1's tone, entry 1 the right one with track 2's.
        const mksample::ChannelTones tones = mksample::dominant_frequencies(output, 0, 1.0);
        ASSERT_EQ(tones.error, "");
        ASSERT_EQ(tones.dominant_hz.size(), 2u);
        EXPECT_NEAR(tones.dominant_hz[0], kTrack1Hz, 10);
        EXPECT_NEAR(tones.dominant_hz[1], kTrack2Hz, 10);
    }
}

}  // namespace
}  // namespace cantora::test
