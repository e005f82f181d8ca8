// A song's process asked to analyse instead of convert: its verdict on the
// report stream, its figures in the log, a clear failure for what it cannot
// analyse.
#include "jobs/songs/song_process.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

// Runs the process to its end, reading as it goes.
TEST(SongAnalysis, ReportsTheVerdictOrSaysWhyNot)
{
    const test::TempDir dir;
    const mksample::SampleSpec two = test::small_two_track_song(3);
    ASSERT_TRUE(test::write_song(two, dir.file("two.mpg")));
    mksample::SampleSpec one = two;
    one.audio.resize(1);
    ASSERT_TRUE(test::write_song(one, dir.file("one.mpg")));

    const struct {
        const char* song;
        const char* request;
        int exit_status;
        const char* vocal;
        const char* logged;
    } cases[] = {
        // Tones in both tracks: no singer to find, and it says so.
        {"two.mpg", "vocal:0,1", 0, "unknown", "vocal: unknown"},
        {"one.mpg", "vocal:0,1", 2, "", "cannot analyse: the song has 1 audio tracks"},
        {"two.mpg", "vocal:first", 1, "", "cannot analyse: a bad request"},
        {"missing.mpg", "vocal:0,1", 2, "", "cannot analyse: cannot read the song"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " " + c.request);
        SongProcessOptions options;
        options.environment = {std::string("CANTORA_ANALYSE=") + c.request};
        SongProcess process(CANTORA_BINARY_DIR "/cantora-engine", {"cantora-engine", "-i", dir.file(c.song)}, options);
        ASSERT_TRUE(process.started()) << process.start_error();
        const ProcessEnd end = process.wait();
        EXPECT_FALSE(end.signalled);
        EXPECT_EQ(end.exit_status, c.exit_status);
        EXPECT_EQ(process.reported("vocal"), c.vocal);
        EXPECT_NE(process.log().text().find(c.logged), std::string::npos) << process.log().text();
    }
}

}  // namespace
}  // namespace cantora::jobs
