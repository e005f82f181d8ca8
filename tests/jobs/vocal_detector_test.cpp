// Telling the singer's track from the band's, on synthetic songs: a band of
// chords, bass and drums, and a voice of formant-filtered glottal pulses
// singing syllables. The karaoke track is the band as a disc would carry it:
// louder or quieter, late, with other EQ, or with a guide melody. The
// detector may answer Unknown, but never names the wrong track.
#include "jobs/analysis/vocal_detector.h"
#include "synthetic_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

using test::make_song;
using test::mix;
using test::scaled;
using test::Singing;
using test::Song;
using test::Track;
constexpr int kRate = test::kSyntheticRate;

const Song& song(int which)
{
    static const std::array<Song, 3> songs{make_song(7, Singing::InPhrases), make_song(1234, Singing::InPhrases),
                                           make_song(5, Singing::Throughout)};
    return songs.at(which);
}

Track delayed(const Track& track, int samples)
{
    Track out(track.size());
    std::copy(track.begin(), track.end() - samples, out.begin() + samples);
    return out;
}

// A low shelf: the band as another mix engineer heard it.
Track warmer(const Track& track)
{
    Track out(track.size());
    double low = 0;
    for (std::size_t i = 0; i < track.size(); ++i) {
        low = 0.9 * low + 0.1 * track[i];
        out[i] = static_cast<float>(track[i] + low);
    }
    return out;
}

enum class Karaoke { Plain, Louder, Quieter, Late, Warmer, GuideMelody, QuieterLateWarmer };

const char* name_of(Karaoke karaoke)
{
    switch (karaoke) {
    case Karaoke::Plain: return "plain";
    case Karaoke::Louder: return "+6 dB";
    case Karaoke::Quieter: return "-6 dB";
    case Karaoke::Late: return "40 ms late";
    case Karaoke::Warmer: return "low shelf";
    case Karaoke::GuideMelody: return "guide melody";
    case Karaoke::QuieterLateWarmer: return "-6 dB, 25 ms late, low shelf";
    }
    return "?";
}

int delay_of(Karaoke karaoke)
{
    switch (karaoke) {
    case Karaoke::Late: return 320;
    case Karaoke::QuieterLateWarmer: return 200;
    default: return 0;
    }
}

Track karaoke_track(const Song& song, Karaoke karaoke)
{
    switch (karaoke) {
    case Karaoke::Plain: return song.band;
    case Karaoke::Louder: return scaled(song.band, 6);
    case Karaoke::Quieter: return scaled(song.band, -6);
    case Karaoke::Late: return delayed(song.band, delay_of(karaoke));
    case Karaoke::Warmer: return warmer(song.band);
    case Karaoke::GuideMelody: return mix(song.band, song.guide, -13);
    case Karaoke::QuieterLateWarmer: return scaled(delayed(warmer(song.band), delay_of(karaoke)), -6);
    }
    return {};
}

Track vocal_track(const Song& song, double voice_db) { return mix(song.band, song.voice, voice_db); }

// Songs 0 and 1 sing in phrases, song 2 throughout.
struct SongCase {
    int song;
    Karaoke karaoke;
    double voice_db;  // the voice's level over the band's in the vocal track
};

std::string name_of(const SongCase& c, bool vocal_first)
{
    char text[120];
    std::snprintf(text, sizeof text, "song %d, karaoke %s, voice %+.0f dB, vocal %s", c.song, name_of(c.karaoke),
                  c.voice_db, vocal_first ? "first" : "second");
    return text;
}

TEST(VocalDetector, NamesTheSingersTrackOrAdmitsItCannotTell)
{
    const SongCase cases[] = {
        {0, Karaoke::Plain, -10},
        {0, Karaoke::Plain, 5},
        {0, Karaoke::Louder, -5},
        {0, Karaoke::Quieter, 0},
        {0, Karaoke::Late, -10},
        {0, Karaoke::Warmer, 5},
        {0, Karaoke::GuideMelody, -10},
        {0, Karaoke::QuieterLateWarmer, 0},
        {1, Karaoke::Plain, 0},
        {1, Karaoke::Louder, 5},
        {1, Karaoke::Quieter, -10},
        {1, Karaoke::Late, -5},
        {1, Karaoke::GuideMelody, 5},
        {1, Karaoke::QuieterLateWarmer, -10},
        {2, Karaoke::Plain, 5},
        {2, Karaoke::Warmer, -5},
        {2, Karaoke::GuideMelody, 0},
        {2, Karaoke::QuieterLateWarmer, 5},
    };
    int runs = 0, decided = 0, wrong = 0;
    for (const SongCase& c : cases) {
        const Track vocal = vocal_track(song(c.song), c.voice_db);
        const Track karaoke = karaoke_track(song(c.song), c.karaoke);
        for (const bool vocal_first : {true, false}) {
            SCOPED_TRACE(name_of(c, vocal_first));
            const VocalVerdict verdict =
                vocal_first ? detect_vocal_track(vocal, karaoke) : detect_vocal_track(karaoke, vocal);
            const VocalTrack right = vocal_first ? VocalTrack::First : VocalTrack::Second;
            ++runs;
            decided += verdict.vocal != VocalTrack::Unknown;
            wrong += verdict.vocal != VocalTrack::Unknown && verdict.vocal != right;
            EXPECT_TRUE(verdict.vocal == VocalTrack::Unknown || verdict.vocal == right) << describe(verdict);
            // Positive when B is late, and here the karaoke track is.
            EXPECT_EQ(verdict.lag_samples, vocal_first ? delay_of(c.karaoke) : -delay_of(c.karaoke));
        }
    }
    std::printf("decided %d of %d, wrong %d\n", decided, runs, wrong);
    EXPECT_GE(decided * 10, runs * 8) << "decided only " << decided << " of " << runs;
}

// Sung throughout, a loud voice leaves few frames where the tracks agree:
// the spectral scores disagree, s_energy even pointing at the karaoke track
// when the voice is far over the band. The vocal track's extra content is
// still the only one that moves like a voice, over the guide's held notes.
TEST(VocalDetector, AVoiceOverAHeldLineDecidesWhereTheSpectralScoresDisagree)
{
    const struct {
        Karaoke karaoke;
        double voice_db;
    } cases[] = {{Karaoke::Plain, 5}, {Karaoke::Warmer, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of({2, c.karaoke, c.voice_db}, false));
        const VocalVerdict verdict =
            detect_vocal_track(karaoke_track(song(2), c.karaoke), vocal_track(song(2), c.voice_db));
        EXPECT_EQ(verdict.vocal, VocalTrack::Second) << describe(verdict);
        EXPECT_LT(verdict.s_energy * verdict.s_all, 0) << "the scores agree: " << describe(verdict);
    }
}

TEST(VocalDetector, UnrelatedOrIdenticalTracksAreUnknown)
{
    const Track vocal = vocal_track(song(0), -5);
    const struct {
        const char* name;
        Track a, b;
        const char* reason;
    } cases[] = {
        {"two different bands", song(0).band, song(1).band, "the tracks are not versions of one recording"},
        {"a song and another band", vocal, song(1).band, "the tracks are not versions of one recording"},
        {"the same track twice", vocal, vocal, "both tracks are the same"},
        {"the same track, quieter and later", vocal, scaled(delayed(vocal, 80), -6), "both tracks are the same"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VocalVerdict verdict = detect_vocal_track(c.a, c.b);
        EXPECT_EQ(verdict.vocal, VocalTrack::Unknown) << describe(verdict);
        EXPECT_EQ(verdict.reason, c.reason) << describe(verdict);
    }
}

TEST(VocalDetector, InputThatCannotBeJudgedIsUnknownWithTheReason)
{
    const Track band(song(0).band.begin(), song(0).band.begin() + 5 * kRate);
    Track broken = band;
    broken[1234] = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        Track a, b;
        const char* reason;
    } cases[] = {
        {"no samples", {}, {}, "the tracks are too short to compare"},
        {"one track empty", band, {}, "the tracks are too short to compare"},
        {"half a second", Track(band.begin(), band.begin() + kRate / 2), Track(band.begin(), band.begin() + kRate / 2),
         "the tracks are too short to compare"},
        {"a silent track", band, Track(band.size(), 0.0f), "a track is silent"},
        {"a sample not a number", band, broken, "the tracks hold invalid samples"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VocalVerdict verdict = detect_vocal_track(c.a, c.b);
        EXPECT_EQ(verdict.vocal, VocalTrack::Unknown);
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

// The tracks of a song may end apart, and a caller may hand over more than
// one transform holds: the detector uses the common length, and of a long
// excerpt its middle.
TEST(VocalDetector, UsesTheCommonLengthAndTheMiddleOfLongTracks)
{
    const Track vocal = vocal_track(song(1), -5);
    const Track karaoke = karaoke_track(song(1), Karaoke::Late);
    const Track shorter(karaoke.begin(), karaoke.begin() + 24 * kRate);
    const auto looped = [](const Track& track) {
        Track longer = track;
        longer.insert(longer.end(), track.begin(), track.begin() + 10 * kRate);
        return longer;
    };
    const struct {
        const char* name;
        Track a, b;
    } cases[] = {
        {"karaoke track 6 s shorter", vocal, shorter},
        {"40 s of both", looped(vocal), looped(karaoke)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VocalVerdict verdict = detect_vocal_track(c.a, c.b);
        EXPECT_EQ(verdict.vocal, VocalTrack::First) << describe(verdict);
        EXPECT_EQ(verdict.lag_samples, delay_of(Karaoke::Late));
    }
}

TEST(VocalDetector, DescribeGivesTheVerdictAndItsFiguresOnOneLine)
{
    const struct {
        VocalVerdict verdict;
        const char* line;
    } cases[] = {
        {{VocalTrack::First, "decided", 23.14, 0.312, 0.618, 0.553, 21.34, 4.16, 0.521, 0.447, 3},
         "vocal: track 1 (pr 23.1, incoh 0.31, s_energy 0.62, s_all 0.55, moving 21.3/4.2, tonal 0.52/0.45)"},
        {{VocalTrack::Second, "decided", 41.0, 0.8, 0.35, -0.78, 2.7, 16.8, 0.54, 0.48, 0},
         "vocal: track 2 (pr 41.0, incoh 0.80, s_energy 0.35, s_all -0.78, moving 2.7/16.8, tonal 0.54/0.48)"},
        {{VocalTrack::Unknown, "undecided", 150.26, 0.2, 0.05, 0.88, 0, 0, 0, 0, -12},
         "vocal: unknown, undecided (pr 150.3, incoh 0.20, s_energy 0.05, s_all 0.88, moving 0.0/0.0, tonal "
         "0.00/0.00)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(c.verdict), c.line);
}

}  // namespace
}  // namespace cantora::jobs
