// Songs are read only by confined processes: the batch lists, dry-runs,
// converts and skips songs without the media libraries opening one in its
// own process (support/library_reads.h counts every such call made here;
// the readers and the songs' processes are other programs).
#include "cli/batch_command.h"

#include "sample_media.h"
#include "support/files.h"
#include "support/library_reads.h"
#include "support/temp_dir.h"

#include "jobs/base/confined_reader.h"
#include "jobs/songs/output_check.h"
#include "jobs/tasks/input_probe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

// Runs the batch command inside the test process, not as a program of its own, so that the counter
// of library calls covers it. Returns the exit status and puts normal output, then error output,
// into said.
int run_batch(const std::vector<std::string>& arguments, std::string& said)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_batch_command(parse_batch_command_line(arguments), out, err);
    said = out.str() + err.str();
    return status;
}

TEST(ReadingConfined, TheBatchNeverOpensASongInItsOwnProcess)
{
    const test::TempDir dir;
    const std::string song = dir.file("song.mpg");
    ASSERT_TRUE(test::write_song(test::small_two_track_song(1), song));
    const std::string out = dir.file("out");
    std::filesystem::create_directories(out);
    // The wrapping itself is seen.
    {
        // Reads a song with the library here on purpose and expects the count to rise. Without
        // this, a counter that had stopped working would let all the equal counts below pass.
        const int before = test::library_reads();
        read_back_output(song);
        ASSERT_GT(test::library_reads(), before) << "the library's calls are not wrapped";
    }

    // The order matters, because the runs share one output folder: the conversion writes
    // out/song.mpg, and the skipping run after it then finds that file already there.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        const char* expected;  // in what the batch said
    } runs[] = {
        {"list", {"--list", song}, "song.mpg"},
        {"dry run", {"--dry-run", "--output", out, song}, "-target"},
        {"convert", {"--output", out, song}, ""},
        {"skip", {"--skip-existing", "--output", out, song}, ""},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        // Taken anew for each run, so a failure points to the run that made the call.
        const int before = test::library_reads();
        std::string said;
        EXPECT_EQ(run_batch(run.arguments, said), 0) << said;
        EXPECT_NE(said.find(run.expected), std::string::npos) << said;
        EXPECT_EQ(test::library_reads(), before) << "the batch read a song with the library itself";
    }
    // Equal counts would also result from a batch that did nothing, so the converted file has to
    // exist.
    EXPECT_TRUE(std::filesystem::exists(out + "/song.mpg"));
}

// A probe's answer comes from another process: whatever it says is read
// as a stranger's words, and nonsense makes no task.
TEST(ReadingConfined, AnAnswerThatMakesNoSenseIsNoSong)
{
    // A sensible answer comes first: a song is turned into the text a reader would send and read
    // back. The same text then serves as the base for most of the nonsense cases.
    ProbeResult song;
    song.task.emplace();
    song.task->video_stream_count = 1;
    song.task->video_stream_index = 0;
    song.task->duration_seconds = 181.5;
    song.task->aspect_label = QStringLiteral("1.78");
    for (int i = 0; i < 2; ++i) {
        AudioTrack track;
        track.audio_index = i;
        track.stream_id = 0x1c0 + i;
        track.channels = 2;
        track.sample_rate = 48000;
        track.mp2 = true;
        track.start_seconds = 0.5;
        song.task->audio_tracks.push_back(track);
    }
    const std::string good = probe_answer(song);
    const ProbeResult read = probe_result_from_answer(good);
    ASSERT_TRUE(read.accepted()) << read.reason().toStdString();
    // The song above sets no audio stream count, so the 2 must come from the tracks in the answer.
    EXPECT_EQ(read.task->audio_stream_count, 2);
    // The ratio goes in as "1.78" and comes back as the label "16:9", so the receiving side
    // chooses the words shown to the user.
    EXPECT_EQ(read.task->aspect_label.toStdString(), "16:9");
    EXPECT_DOUBLE_EQ(read.task->duration_seconds, 181.5);
    EXPECT_EQ(read.task->audio_tracks[1].stream_id, 0x1c1);

    // Most cases add one line to the good answer, so a single bad line must spoil the whole. Track
    // 1 is already there (449 is 0x1c1), and track 7 doesn't follow 0 and 1. "inf" is accepted by
    // common number parsers such as strtod, so a length needs a check that it is finite as well.
    const struct {
        const char* name;
        std::string answer;
    } nonsense[] = {
        {"nothing", ""},
        {"an unknown rejection", "rejection=99\n"},
        {"no audio track", "rejection=0\nvideo_streams=1\nvideo_index=0\naspect=1.33\n"},
        {"a track counted twice", good + "track=1 449 2 48000 1 0 0.5\n"},
        {"a track out of range", good + "track=7 449 2 48000 1 0 0.5\n"},
        {"a length that is no number", good + "duration=inf\n"},
        {"a negative length", good + "duration=-3\n"},
        {"a stream count past any song", good + "video_streams=100000\n"},
        {"a track with a field missing", "rejection=0\nvideo_streams=1\nvideo_index=0\naspect=1.33\ntrack=0 1 2\n"},
    };
    for (const auto& c : nonsense) {
        SCOPED_TRACE(c.name);
        const ProbeResult result = probe_result_from_answer(c.answer);
        // A bad answer yields no partly filled task: it counts as an unreadable file, the same as
        // if the song itself couldn't be read.
        EXPECT_EQ(result.rejection, ProbeRejection::Unreadable);
        EXPECT_FALSE(result.task);
    }
}

// What the reader found in a written file, and what it says of bytes that
// are no song, without the batch reading either.
TEST(ReadingConfined, AWrittenFileIsCheckedByTheReader)
{
    const test::TempDir dir;
    const std::string song = dir.file("song.mpg");
    ASSERT_TRUE(test::write_song(test::small_two_track_song(1), song));
    test::write_file(dir.file("garbage.mpg"), std::string(5000, 'x'));

    // Counted from here, after the sample song has been written, so that just the two checks below
    // are measured.
    const int before = test::library_reads();
    const auto checked = [](const std::string& path) {
        // Opening the file in this process is allowed: it gives a descriptor to pass on and makes
        // no media library call. The lambda keeps ownership and closes it once the result is in.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const WrittenStreams found = check_written_file(fd, kProbeDeadline);
        ::close(fd);
        return found;
    };
    const WrittenStreams whole = checked(song);
    EXPECT_TRUE(whole.error.empty()) << whole.error;
    EXPECT_EQ(whole.video_streams, 1);
    EXPECT_EQ(whole.audio_streams, 2);
    // The sample lasts about one second, so at 25 pictures a second there should be at least 25.
    // The length may differ by a tenth of a second.
    EXPECT_GE(whole.pictures, 25);
    EXPECT_NEAR(whole.seconds, 1.0, 0.1);
    const WrittenStreams garbage = checked(dir.file("garbage.mpg"));
    // 5000 equal bytes open and read without trouble, so the error has to come from the content,
    // and no streams may be reported along with it.
    EXPECT_FALSE(garbage.error.empty());
    EXPECT_EQ(garbage.video_streams + garbage.audio_streams, 0);
    EXPECT_EQ(test::library_reads(), before);
}

}  // namespace
}  // namespace cantora::jobs
