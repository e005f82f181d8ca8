// Finding the singer's track on songs made from real recordings, mixed the
// ways KTV discs differ (tests/jobs/recorded_song.h): the detector may leave
// a song undecided but never names the wrong track, names none in the
// controls, and decides most songs of every kind.
#include "jobs/analysis/vocal_detector.h"
#include "recorded_song.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace cantora::jobs {
namespace {

using test::SongKind;

constexpr double kExcerptSeconds = 12;

TEST(VocalDetectorOnRecordings, NeverWrongAndDecidesMostSongsOfEveryKind)
{
    std::string error;
    const std::vector<test::RecordedSong> songs = test::recorded_songs(kExcerptSeconds, error);
    ASSERT_FALSE(songs.empty()) << error;

    struct Tally {
        int songs = 0, right = 0;
    };
    std::map<SongKind, Tally> tallies;
    for (const test::KtvCase& c : test::ktv_cases(songs)) {
        SCOPED_TRACE(c.label);
        const auto [a, b] = c.make();
        const VocalVerdict verdict = detect_vocal_track(a, b);
        const int named = verdict.vocal == VocalTrack::First ? 1 : verdict.vocal == VocalTrack::Second ? 2 : 0;
        EXPECT_TRUE(named == 0 || named == c.vocal) << "named the wrong track: " << describe(verdict);
        Tally& tally = tallies[c.kind];
        ++tally.songs;
        tally.right += named == c.vocal;
    }

    // The least share of each kind decided right, in percent.
    const std::map<SongKind, int> least = {{SongKind::Ordinary, 80},
                                           {SongKind::Effect, 67},
                                           {SongKind::InstrumentLevel, 67},
                                           {SongKind::GuideMelody, 67}};
    for (const auto& [kind, tally] : tallies) {
        std::printf("%-24s %3d of %3d %s\n", test::name_of(kind), tally.right, tally.songs,
                    kind == SongKind::Control ? "left unknown" : "decided right");
        if (least.contains(kind)) {
            EXPECT_GE(tally.right * 100, least.at(kind) * tally.songs)
                << test::name_of(kind) << ": " << tally.right << " of " << tally.songs << " decided right";
        }
    }
}

}  // namespace
}  // namespace cantora::jobs
