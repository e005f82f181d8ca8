// The singer on the chosen side in every song, through cantora-batch and the
// real engine: songs with the vocal track first in some and second in
// others all come out with the singer on the left.
#include "batch_program.h"
#include "jobs/analysis/song_loudness.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "synthetic_song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

namespace cantora::jobs {
namespace {

using test::ProgramRun;
using test::run_batch;
using test::TempDir;

TEST(VocalBatch, EveryDecidedSongHasTheSingerOnTheChosenSide)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> names;
    for (const std::uint32_t seed : {7u, 1234u}) {
        const test::Song song = test::make_song(seed, test::Singing::InPhrases, 12);
        const auto vocal = std::make_shared<const test::Track>(test::mix(song.band, song.voice, 0));
        const auto karaoke = std::make_shared<const test::Track>(test::scaled(song.band, -2));
        for (const bool vocal_first : {true, false}) {
            mksample::SampleSpec spec = test::small_two_track_song(12);
            spec.audio[vocal_first ? 0 : 1].signal = test::track_signal(vocal);
            spec.audio[vocal_first ? 1 : 0].signal = test::track_signal(karaoke);
            names.push_back("song" + std::to_string(seed) + (vocal_first ? "-vocal-first" : "-vocal-second") + ".mpg");
            ASSERT_TRUE(test::write_song(spec, dir.file(names.back())));
        }
    }
    // Alone, and with the loudness evened, when the excerpt comes from the
    // loudness pass: the same songs decided, the same way.
    std::string decided_alone;
    for (const bool evened : {false, true}) {
        SCOPED_TRACE(evened);
        const std::string out = evened ? "evened" : "out";
        std::filesystem::create_directories(dir.file(out));
        std::vector<std::string> arguments = {"--tracks", "vocal-left", "--jobs", "2", "--output", out};
        if (evened)
            arguments.insert(arguments.end(), {"--loudness", "-16"});
        arguments.insert(arguments.end(), names.begin(), names.end());
        const ProgramRun run = run_batch(arguments, dir.path());
        ASSERT_EQ(run.status, 0) << run.out << run.err;

        std::string decided_names;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            if (run.out.find("  " + dir.file(name)) != std::string::npos)
                continue;  // listed as not found: track 1 on the chosen side
            decided_names += name + " ";
            // The singer's channel carries the voice on top of the band.
            const SongLoudness output =
                measure_song_loudness(dir.file(out + "/" + name), "[0:a:0]anull[aout]", {}, 44100);
            ASSERT_EQ(output.error, "");
            ASSERT_EQ(output.tracks.size(), 2u);
            EXPECT_GT(output.tracks[0].integrated_lufs, output.tracks[1].integrated_lufs + 2) << run.out;
        }
        EXPECT_GE(std::count(decided_names.begin(), decided_names.end(), ' '), 3) << run.out;
        if (evened) {
            EXPECT_EQ(decided_names, decided_alone);
        }
        decided_alone = decided_names;
    }
}

}  // namespace
}  // namespace cantora::jobs
