// Two tracks of a song decoded side by side for analysis: the right tracks,
// from the middle of the song, mono at the asked rate, starting together.
#include "jobs/analysis/track_excerpt.h"
#include "jobs/analysis/song_loudness.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace cantora::jobs {
namespace {

// The frequency of a pure tone, from its zero crossings.
double tone_hz(const std::vector<float>& samples, int rate)
{
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    return samples.empty() ? 0 : crossings / 2.0 * rate / static_cast<double>(samples.size());
}

TEST(TrackExcerpt, TheTwoTracksFromTheMiddleMonoAndTogether)
{
    const test::TempDir dir;
    mksample::SampleSpec spec = test::small_two_track_song(8);
    spec.audio = {{"mp2", 48000, 2, {500, 500}}, {"ac3", 44100, 6, {1200, 1200, 1200, 1200, 1200, 1200}}};
    spec.audio[1].start_seconds = 1.5;  // starts late: both must still start at one moment
    const std::string song = dir.file("song.mpg");
    ASSERT_TRUE(test::write_song(spec, song));

    const struct {
        int first, second;
        double first_hz, second_hz;
    } cases[] = {{0, 1, 500, 1200}, {1, 0, 1200, 500}};
    for (const auto& c : cases) {
        const TrackExcerpt excerpt = decode_track_excerpt(song, c.first, c.second, 4.0, 8000);
        ASSERT_EQ(excerpt.error, "");
        EXPECT_EQ(excerpt.first.size(), excerpt.second.size());
        EXPECT_NEAR(static_cast<double>(excerpt.first.size()), 4.0 * 8000, 8000 * 0.1);
        EXPECT_NEAR(tone_hz(excerpt.first, 8000), c.first_hz, 10);
        EXPECT_NEAR(tone_hz(excerpt.second, 8000), c.second_hz, 10);
    }

    // Longer than the song: the whole of it that both tracks share.
    const TrackExcerpt whole = decode_track_excerpt(song, 0, 1, 30.0, 8000);
    ASSERT_EQ(whole.error, "");
    EXPECT_NEAR(static_cast<double>(whole.first.size()), (8.0 - 1.5) * 8000, 8000 * 0.3);

    EXPECT_EQ(decode_track_excerpt(song, 0, 2, 4.0, 8000).error, "the song has 2 audio tracks");
    EXPECT_FALSE(decode_track_excerpt(dir.file("missing.mpg"), 0, 1, 4.0, 8000).error.empty());
}

// The largest step of a pure tone off its course: x[n-1] + x[n+1] is
// 2 cos(w) x[n] for every n of a sine, so a sample lost or doubled shows.
// The ends, where the resampler starts and stops, are left out.
double largest_break(const std::vector<float>& samples, double hz, int rate)
{
    const double twice_cos = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    constexpr std::size_t kEnds = 100;
    double largest = 0;
    for (std::size_t n = kEnds; n + kEnds < samples.size(); ++n)
        largest = std::max(largest, std::abs(samples[n - 1] + samples[n + 1] - twice_cos * samples[n]));
    return largest;
}

void gathers_the_excerpt_of_a_reading_of_its_own(const std::string& song, bool in_one_part);

// A song whose loudness is measured gives the singer's excerpt from the same
// reading: not one packet more is read, and the excerpt is the one a reading
// of its own gives; the loudness is unchanged. A song long enough to be
// measured in two parts gathers the excerpt across the cut without a seam.
TEST(TrackExcerpt, TheLoudnessPassGivesTheSameExcerptWithoutReadingAgain)
{
    for (const int song_seconds : {8, 24}) {
        SCOPED_TRACE(song_seconds);
        const test::TempDir dir;
        mksample::SampleSpec spec = test::small_two_track_song(song_seconds);
        spec.audio = {{"mp2", 48000, 2, {500, 500}}, {"mp2", 48000, 2, {1200, 1200}}};
        spec.audio[1].start_seconds = 1.5;
        const std::string song = dir.file("song.mpg");
        ASSERT_TRUE(test::write_song(spec, song));
        gathers_the_excerpt_of_a_reading_of_its_own(song, song_seconds < 20);
    }
}

// The stop callback is asked once per packet read; in two parts, also while
// the first waits for the second, as often as that takes: the packets are
// counted on a song read in one part.
void gathers_the_excerpt_of_a_reading_of_its_own(const std::string& song, bool in_one_part)
{
    const std::string graph = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    int packets_alone = 0;
    const SongLoudness alone = measure_song_loudness(song, graph, {}, 48000, [&] { return ++packets_alone, false; });
    ASSERT_EQ(alone.error, "");
    for (const auto& [first, second] : {std::pair{1, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(first);
        ExcerptCollector collector(first, second, 4.0, 8000);
        int packets = 0;
        const SongLoudness both =
            measure_song_loudness(song, graph, {}, 48000, [&] { return ++packets, false; }, &collector);
        ASSERT_EQ(both.error, "");
        if (in_one_part) {
            EXPECT_EQ(packets, packets_alone);
        }
        ASSERT_EQ(both.tracks.size(), alone.tracks.size());
        for (std::size_t t = 0; t < alone.tracks.size(); ++t)
            EXPECT_EQ(both.tracks[t].integrated_lufs, alone.tracks[t].integrated_lufs);

        const TrackExcerpt gathered = collector.take();
        const TrackExcerpt read = decode_track_excerpt(song, first, second, 4.0, 8000);
        ASSERT_EQ(gathered.error, "");
        EXPECT_NEAR(static_cast<double>(gathered.first.size()), static_cast<double>(read.first.size()), 8000 * 0.05);
        EXPECT_NEAR(tone_hz(gathered.first, 8000), tone_hz(read.first, 8000), 5);
        EXPECT_NEAR(tone_hz(gathered.second, 8000), tone_hz(read.second, 8000), 5);
        const double tone = first == 0 ? 500 : 1200;
        EXPECT_LE(largest_break(gathered.first, tone, 8000), 2 * largest_break(read.first, tone, 8000) + 1e-4);
    }
    ExcerptCollector missing(0, 2, 4.0, 8000);
    EXPECT_EQ(measure_song_loudness(song, graph, {}, 48000, {}, &missing).error, "the song has 2 audio tracks");
}

}  // namespace
}  // namespace cantora::jobs
