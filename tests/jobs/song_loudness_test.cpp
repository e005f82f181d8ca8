// A song's loudness as its conversion will carry it, and the gain that
// brings it to a target: measured through the song's own audio graph.
#include "jobs/analysis/song_loudness.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace cantora::jobs {
namespace {

const std::string kMerge = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";

std::string song_with_levels(const test::TempDir& dir, double first_dbfs, double second_dbfs, bool bursts = false)
{
    mksample::SampleSpec spec = test::small_two_track_song(6);
    spec.audio[0].signal = test::level_signal(first_dbfs);
    spec.audio[1].signal = test::level_signal(second_dbfs, bursts);
    const std::string path = dir.file("song.mpg");
    EXPECT_TRUE(test::write_song(spec, path));
    return path;
}

TEST(SongLoudness, EachTrackAsTheOutputCarriesIt)
{
    const test::TempDir dir;
    const std::string song = song_with_levels(dir, -20, -26);
    // Merged: one channel a track, dual mono, at the output's rate.
    const SongLoudness merged = measure_song_loudness(song, kMerge, {}, 44100);
    ASSERT_EQ(merged.error, "");
    ASSERT_EQ(merged.tracks.size(), 2u);
    EXPECT_NEAR(merged.tracks[0].integrated_lufs, -20, 0.3);
    EXPECT_NEAR(merged.tracks[1].integrated_lufs, -26, 0.3);
    EXPECT_NEAR(merged.tracks[0].true_peak_dbtp, -20, 0.5);

    // Tracks of their own, in the order of their labels, over their two
    // channels: the tone on both reads as one channel as dual mono.
    const SongLoudness kept = measure_song_loudness(song, "[0:a:1]anull[t0];[0:a:0]anull[t1]", {}, 48000);
    ASSERT_EQ(kept.error, "");
    ASSERT_EQ(kept.tracks.size(), 2u);
    EXPECT_NEAR(kept.tracks[0].integrated_lufs, -26, 0.3);
    EXPECT_NEAR(kept.tracks[1].integrated_lufs, -20, 0.3);

    // With a gain.
    const SongLoudness louder = measure_song_loudness(song, kMerge, loudness_chain(4, false, 44100), 44100);
    ASSERT_EQ(louder.error, "");
    EXPECT_NEAR(louder.tracks[0].integrated_lufs, -16, 0.3);
    EXPECT_NEAR(louder.tracks[1].integrated_lufs, -22, 0.3);
}

TEST(SongLoudness, OneGainBringsTheLouderTrackToTheTargetPeaksHeld)
{
    const test::TempDir dir;
    {
        const LoudnessPlan plan = plan_song_loudness(song_with_levels(dir, -26, -20), kMerge, 44100, -16);
        ASSERT_EQ(plan.error, "");
        EXPECT_NEAR(plan.gain_db, 4, 0.3);
        EXPECT_FALSE(plan.limit);
        EXPECT_NE(describe(plan, -16).find("gain +4."), std::string::npos) << describe(plan, -16);
    }
    // The second track is quiet with peaks near full scale: the gain that
    // brings it to the target would push them far above -1 dBTP.
    const std::string song = song_with_levels(dir, -30, -24, true);
    const LoudnessPlan plan = plan_song_loudness(song, kMerge, 44100, -16);
    ASSERT_EQ(plan.error, "");
    EXPECT_TRUE(plan.limit);
    EXPECT_NEAR(plan.reached_lufs, -16, 0.3);
    const SongLoudness limited = measure_song_loudness(song, kMerge, loudness_chain(plan.gain_db, true, 44100), 44100);
    ASSERT_EQ(limited.error, "");
    ASSERT_EQ(limited.tracks.size(), 2u);
    EXPECT_NEAR(limited.tracks[1].integrated_lufs, -16, 0.5);
    for (const Loudness& track : limited.tracks)
        EXPECT_LE(track.true_peak_dbtp, -1.0);
    // One gain for both channels: the balance between them stays.
    EXPECT_NEAR(limited.tracks[1].integrated_lufs - limited.tracks[0].integrated_lufs,
                plan.tracks[1].integrated_lufs - plan.tracks[0].integrated_lufs, 0.5);
    EXPECT_NE(describe(plan, -16).find("peaks held by the limiter"), std::string::npos) << describe(plan, -16);
}

TEST(SongLoudness, SilenceAndBadInputSayWhat)
{
    const test::TempDir dir;
    const LoudnessPlan silent = plan_song_loudness(song_with_levels(dir, -200, -200), kMerge, 44100, -16);
    ASSERT_EQ(silent.error, "");
    EXPECT_EQ(silent.gain_db, 0);
    EXPECT_NE(describe(silent, -16).find("silent, left as it is"), std::string::npos);

    const std::string song = song_with_levels(dir, -20, -20);
    EXPECT_NE(measure_song_loudness(song, "[0:a:5]anull[t0]", {}, 44100).error.find("no audio track 0:a:5"),
              std::string::npos);
    EXPECT_NE(measure_song_loudness(song, "[0:a:0]nosuchfilter[t0]", {}, 44100).error, "");
    EXPECT_NE(measure_song_loudness(dir.file("missing.mpg"), kMerge, {}, 44100).error.find("cannot read the song"),
              std::string::npos);
}

}  // namespace
}  // namespace cantora::jobs
