// Every song equally loud, through cantora-batch and the real engine: the
// converted channels measured again, and what the dry run tells.
#include "batch_program.h"
#include "jobs/analysis/song_loudness.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

using test::ProgramRun;
using test::run_batch;
using test::TempDir;

// Joins the two stereo tracks into four channels, then folds the first pair into the left output
// and the second into the right. The `<` in pan scales the weights to sum to one, so the fold
// cannot clip. Left is thus track 1 and right track 2.
const std::string kMerge = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";

struct LevelledSong {
    const char* name;
    double first_dbfs, second_dbfs;
    bool bursts;  // peaks on the second track that the gain would push over -1 dBTP
};

// The louder track sets the gain. For a target of -16 the songs need about -4, +15 and +8 dB, so
// both cutting and raising are covered.
const LevelledSong kSongs[] = {
    {"loud.mpg", -12, -18, false},
    {"quiet.mpg", -36, -31, false},
    {"peaky.mpg", -30, -24, true},
};

// Returns void because ASSERT_TRUE may only be used in such a function; a failed write ends this
// helper, not the calling test.
void write_songs(const TempDir& dir)
{
    std::filesystem::create_directories(dir.file("out"));
    for (const LevelledSong& song : kSongs) {
        mksample::SampleSpec spec = test::small_two_track_song(6);
        spec.audio[0].signal = test::level_signal(song.first_dbfs);
        spec.audio[1].signal = test::level_signal(song.second_dbfs, song.bursts);
        ASSERT_TRUE(test::write_song(spec, dir.file(song.name)));
    }
}

// Loudness of the louder entry, the one held against the target. An empty list, or one with
// nothing above -70, gives -70.
double louder(const std::vector<Loudness>& tracks)
{
    double level = -70;
    for (const Loudness& track : tracks)
        level = std::max(level, track.integrated_lufs);
    return level;
}

TEST(LoudnessBatch, MergedChannelsReachTheTargetAndKeepTheirBalance)
{
    TempDir dir;
    write_songs(dir);
    std::vector<std::string> arguments = {"--type", "dvd", "--loudness", "-16", "--jobs", "2", "--output", "out"};
    for (const LevelledSong& song : kSongs)
        arguments.push_back(song.name);
    const ProgramRun run = run_batch(arguments, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    for (const LevelledSong& song : kSongs) {
        SCOPED_TRACE(song.name);
        // Measured through the same merge as the conversion, so source channel 0 compares with
        // output channel 0.
        const SongLoudness source = measure_song_loudness(dir.file(song.name), kMerge, {}, 44100);
        // The output's one track, channel by channel as dual mono.
        const SongLoudness output = measure_song_loudness(dir.file(std::string("out/") + song.name),
                                                          "[0:a:0]anull[aout]", {}, 44100);
        ASSERT_EQ(output.error, "");
        ASSERT_EQ(output.tracks.size(), 2u);
        EXPECT_NEAR(louder(output.tracks), -16, 1.0);
        // One gain for both channels keeps their distance: quiet.mpg stays at -36 - -31 = -5 dB.
        EXPECT_NEAR(output.tracks[0].integrated_lufs - output.tracks[1].integrated_lufs,
                    source.tracks[0].integrated_lufs - source.tracks[1].integrated_lufs, 0.5);
        for (const Loudness& channel : output.tracks)
            EXPECT_LE(channel.true_peak_dbtp, -1.0 + 0.3) << "after coding";  // MP2 adds a little
    }
}

TEST(LoudnessBatch, KeptTracksAreCodedAgainAtTheirNewLevel)
{
    TempDir dir;
    write_songs(dir);
    const ProgramRun run =
        run_batch({"--type", "dvd", "--tracks", "keep", "--loudness", "-20", "--output", "out", "quiet.mpg"},
                  dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Two labelled outputs give one reading for each kept track, where the single stereo output of
    // the merged case gives one for each channel.
    const SongLoudness output =
        measure_song_loudness(dir.file("out/quiet.mpg"), "[0:a:0]anull[t0];[0:a:1]anull[t1]", {}, 48000);
    ASSERT_EQ(output.error, "");
    ASSERT_EQ(output.tracks.size(), 2u);
    EXPECT_NEAR(output.tracks[1].integrated_lufs, -20, 1.0);
    // Track 2 rises from -31 to -20, so the same 11 dB takes track 1 from -36 to -25.
    EXPECT_NEAR(output.tracks[0].integrated_lufs - output.tracks[1].integrated_lufs, -5, 0.5);
}

TEST(LoudnessBatch, TheDryRunTellsWhatItMeasuredAndTheGain)
{
    TempDir dir;
    write_songs(dir);
    const ProgramRun run =
        run_batch({"--type", "dvd", "--loudness", "-16", "--output", "out", "--dry-run", "loud.mpg", "peaky.mpg"},
                  dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = test::lines_of(run.out);
    // Two lines a song, in argument order: a `#` line with the measurement, then one holding the
    // filter graph. The size is asserted before the indexing below.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("# " + dir.file("loud.mpg") + ": loudness: track 1 -12.")) << lines[0];
    // The gain is target minus measured level: a reading of -12.1 gives -16 + 12.1 = -3.9, hence
    // the open decimals.
    EXPECT_NE(lines[0].find("; gain -3."), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("pan=stereo|c0<c0+c1|c1<c2+c3,volume=-3."), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("peaks held by the limiter"), std::string::npos) << lines[2];
    // A limit of 0.8414 is about -1.5 dBFS, half a decibel under the -1 dBTP ceiling. `level=0`
    // stops the limiter from raising its output again, and `latency=1` compensates its lookahead
    // delay.
    EXPECT_NE(lines[3].find(",alimiter=limit=0.8414:level=0:latency=1,aresample=44100[aout]"), std::string::npos)
        << lines[3];

    // -3 lies above the accepted range, and a dry run refuses it too.
    const ProgramRun bad = run_batch({"--loudness", "-3", "--output", "out", "--dry-run", "loud.mpg"}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("from -40 to -5 LUFS"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace cantora::jobs
