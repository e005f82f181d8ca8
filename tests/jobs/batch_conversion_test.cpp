// cantora-batch converting, run as the program: the summary and exit status
// for a mix of good, rejected and failing songs, and Ctrl+C as Stop.
#include "batch_harness.h"
#include "batch_program.h"
#include "cli/batch_conversion.h"
#include "csv_rows.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/hostile_texts.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace cantora::jobs {
namespace {

using test::ProgramRun;
using test::run_batch;
using test::TempDir;

mksample::SampleSpec short_song()
{
    mksample::SampleSpec spec = test::mpeg1_vcd_song();
    spec.format = "mpeg";
    return spec;
}

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// One of the batch's temporary files in folder holds more than bytes.
bool written_over(const std::string& folder, std::uintmax_t bytes)
{
    for (const std::string& path : test::temporary_outputs(folder)) {
        std::error_code gone;
        if (std::filesystem::file_size(path, gone) > bytes && !gone)
            return true;
    }
    return false;
}

TEST(BatchConversion, SummaryAndStatusForGoodRejectedAndFailingSongs)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("songs"));
    std::filesystem::create_directories(dir.file("out"));
    for (const char* name : {"song1.mpg", "song2.mpg", "song3.mpg"})
        ASSERT_TRUE(test::write_song(short_song(), dir.file(std::string("songs/") + name)));
    mksample::SampleSpec mpeg4 = short_song();
    mpeg4.videos[0].codec = "mpeg4";
    ASSERT_TRUE(test::write_song(mpeg4, dir.file("songs/bad.mpg")));
    // The engine cannot write song3's output: a folder stands in its way.
    std::filesystem::create_directories(dir.file("out/song3.mpg"));

    const ProgramRun run = run_batch({"--type", "vcd", "--output", "out", "songs/song1.mpg", "songs/bad.mpg",
                                      "songs/song2.mpg", "songs/song3.mpg"},
                                     dir.path());
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "[1/3] song1.mpg: 100% (batch "));
    EXPECT_TRUE(contains(run.out, "[1/3] song1.mpg: converted\n"));
    EXPECT_TRUE(contains(run.out, "[2/3] song2.mpg: converted\n"));
    EXPECT_TRUE(contains(run.out, "[3/3] song3.mpg: failed: "));
    EXPECT_TRUE(contains(run.out, "Converted 2 of 4 songs (0 cut short, 1 failed) in "));
    EXPECT_TRUE(contains(run.out, "Failed (1):\n  " + dir.file("songs/song3.mpg") + ": "));
    EXPECT_TRUE(contains(run.out, "Not added (1):\n  songs/bad.mpg: video codec mpeg4 is not MPEG-1/MPEG-2\n"));
    EXPECT_FALSE(contains(run.out, "Not converted"));
    EXPECT_TRUE(contains(run.err, "songs/bad.mpg: video codec mpeg4"));
    EXPECT_FALSE(contains(run.out, "\x1b[")) << "no terminal drawing into a file";
    EXPECT_GT(std::filesystem::file_size(dir.file("out/song1.mpg")), 0u);
    EXPECT_GT(std::filesystem::file_size(dir.file("out/song2.mpg")), 0u);

    // Every song converted: exit status 0.
    std::filesystem::remove(dir.file("out/song3.mpg"));
    const ProgramRun good = run_batch({"--output", "out/", "songs/song1.mpg", "songs/song3.mpg"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_TRUE(contains(good.out, "Converted 2 of 2 songs (0 cut short, 0 failed) in ")) << good.out;
    EXPECT_GT(std::filesystem::file_size(dir.file("out/song3.mpg")), 0u);
}

TEST(BatchConversion, InterruptStopsAfterTheCurrentSong)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> arguments{"--type", "dvd", "--output", "out", "--jobs", "1"};
    mksample::SampleSpec song = test::pal_dvd_song();
    song.duration_seconds = 10.0;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "song" + std::to_string(i) + ".mpg";
        ASSERT_TRUE(test::write_song(song, dir.file(name)));
        arguments.push_back(name);
    }

    bool interrupted = false;
    const ProgramRun run = run_batch(arguments, dir.path(), [&](pid_t child, const std::string& out) {
        // Once pictures are written, so that the shorter file holds some,
        // and long before the song's end.
        if (!interrupted && contains(out, "[1/3] song1.mpg: converting") && written_over(dir.file("out"), 300000)) {
            ::kill(child, SIGINT);
            interrupted = true;
        }
    });
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "Stopping: the running songs finish shorter files"));
    // The song in hand is cut short, not converted: its shorter file is kept
    // beside the song's own name, which only a whole song may take.
    EXPECT_TRUE(contains(run.out, "[1/3] song1.mpg: stopped after "));
    EXPECT_TRUE(contains(run.out, " of 10.0 s, kept as " + dir.file("out/song1 (cut short).mpg") + "\n"));
    EXPECT_TRUE(contains(run.out, "Cut short (1):\n  " + dir.file("song1.mpg") + ": stopped after "));
    EXPECT_TRUE(contains(run.out, "Not converted (stopped) (2):\n"));
    EXPECT_TRUE(contains(run.out, "Converted 0 of 3 songs (1 cut short, 0 failed)"));
    EXPECT_TRUE(test::valid_disc_output(dir.file("out/song1 (cut short).mpg"), 1));
    for (const char* free : {"out/song1.mpg", "out/song3.mpg"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(free))) << free;
    EXPECT_EQ(test::temporary_outputs(dir.file("out")), std::vector<std::string>{});
}

// Songs side by side come out as they do one at a time.
TEST(BatchConversion, TwoAtOnceConvertEverySongAsOneAtATimeDoes)
{
    TempDir dir;
    std::vector<std::string> songs;
    for (int i = 1; i <= 3; ++i) {
        mksample::SampleSpec song = short_song();
        song.duration_seconds = i;
        songs.push_back("song" + std::to_string(i) + ".mpg");
        ASSERT_TRUE(test::write_song(song, dir.file(songs.back())));
    }
    for (const char* jobs : {"1", "2"}) {
        std::filesystem::create_directories(dir.file(std::string("out") + jobs));
        std::vector<std::string> arguments{"--type", "dvd", "--jobs", jobs, "--output", std::string("out") + jobs};
        arguments.insert(arguments.end(), songs.begin(), songs.end());
        const ProgramRun run = run_batch(arguments, dir.path());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, "Converted 3 of 3 songs (0 cut short, 0 failed)")) << run.out;
    }
    for (const std::string& song : songs) {
        SCOPED_TRACE(song);
        const test::DecodedOutput one = test::decode_output(dir.file("out1/" + song));
        const test::DecodedOutput two = test::decode_output(dir.file("out2/" + song));
        EXPECT_EQ(one.error, "");
        EXPECT_EQ(two.error, "");
        EXPECT_EQ(std::tie(one.format, one.video_codec, one.width, one.height, one.video_frames, one.audio_codec,
                           one.audio_streams, one.sample_rate, one.channels, one.audio_samples),
                  std::tie(two.format, two.video_codec, two.width, two.height, two.video_frames, two.audio_codec,
                           two.audio_streams, two.sample_rate, two.channels, two.audio_samples));
    }
}

// Each song runs in a process of its own; the report asked for must still
// hold every song of the batch, not just the last to open it.
TEST(BatchConversion, EverySongWritesIntoTheOneReport)
{
    TempDir dir;
    for (const char* song : {"song1.mpg", "song2.mpg"})
        ASSERT_TRUE(test::write_song(short_song(), dir.file(song)));
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string out = std::string("out") + jobs;
        std::filesystem::create_directories(dir.file(out));
        const ProgramRun run = test::run_program(
            test::batch_program_path(), {"--type", "vcd", "--jobs", jobs, "--output", out, "song1.mpg", "song2.mpg"},
            dir.path(), {}, {"CANTORA_REPORT=file=" + out + ".log:level=32"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string report = test::read_file(dir.file(out + ".log"));
        for (const char* song : {"song1.mpg", "song2.mpg"})
            EXPECT_TRUE(contains(report, "-i " + dir.file(song))) << song << " missing from:\n" << report;
    }
}

// The songs of a running batch, as processes of the batch's own process.
std::vector<pid_t> songs_of(pid_t batch, const std::string& name)
{
    std::vector<pid_t> found;
    for (const pid_t child : test::child_processes(batch))
        if (contains(test::command_line(child), name))
            found.push_back(child);
    return found;
}

// A song whose process dies fails alone: the others convert, its partial file
// goes, and the summary says what happened.
TEST(BatchConversion, AKilledSongFailsAloneAndLeavesNoPartialFile)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> arguments{"--type", "dvd", "--jobs", "2", "--output", "out"};
    mksample::SampleSpec song = test::pal_dvd_song();
    song.duration_seconds = 6.0;
    for (int i = 1; i <= 3; ++i) {
        arguments.push_back("song" + std::to_string(i) + ".mpg");
        ASSERT_TRUE(test::write_song(song, dir.file(arguments.back())));
    }
    bool killed = false;
    const ProgramRun run = run_batch(arguments, dir.path(), [&](pid_t batch, const std::string&) {
        if (killed || test::temporary_outputs(dir.file("out")).empty())
            return;
        for (const pid_t child : songs_of(batch, "song2.mpg")) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    });
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_TRUE(killed);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "[2/3] song2.mpg: failed: the conversion program ended unexpectedly (signal 9"));
    EXPECT_TRUE(contains(run.out, "Converted 2 of 3 songs (0 cut short, 1 failed)"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/song2.mpg")));
    EXPECT_EQ(test::temporary_outputs(dir.file("out")), std::vector<std::string>{});
    for (const char* kept : {"out/song1.mpg", "out/song3.mpg"})
        EXPECT_TRUE(test::valid_disc_output(dir.file(kept), 100)) << kept;
}

// A batch killed outright cannot stop its songs; they see it go and end,
// leaving their files under temporary names (a song's process holds no right
// on a folder): nothing under a song's name, no cut-short file. The next
// batch removes them once they are old enough to be nobody's.
TEST(BatchConversion, SongsOfAKilledBatchLeaveTheirTemporaryFilesToTheNextBatch)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    test::write_file(dir.file("out/song1.mpg"), "yesterday");
    std::vector<std::string> arguments{"--type", "dvd", "--jobs", "2", "--output", "out"};
    mksample::SampleSpec song = test::pal_dvd_song();
    song.duration_seconds = 20.0;
    for (int i = 1; i <= 2; ++i) {
        arguments.push_back("song" + std::to_string(i) + ".mpg");
        ASSERT_TRUE(test::write_song(song, dir.file(arguments.back())));
    }
    ASSERT_TRUE(test::write_song(short_song(), dir.file("next.mpg")));
    const auto both_written = [&] {
        const std::vector<std::string> temporary = test::temporary_outputs(dir.file("out"));
        return temporary.size() == 2 && std::all_of(temporary.begin(), temporary.end(), [](const std::string& path) {
                   std::error_code ignored;
                   return std::filesystem::file_size(path, ignored) > 100000 && !ignored;
               });
    };
    bool killed = false;
    std::vector<pid_t> songs;
    run_batch(arguments, dir.path(), [&](pid_t batch, const std::string&) {
        if (!killed && both_written()) {
            songs = test::child_processes(batch);
            ::kill(batch, SIGKILL);
            killed = true;
        }
    });
    ASSERT_TRUE(killed);
    const auto running = [&] {
        return std::any_of(songs.begin(), songs.end(),
                           [&](pid_t pid) { return contains(test::command_line(pid), dir.path().string()); });
    };
    for (int i = 0; i < 3000 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(running()) << "the songs did not end with their batch";

    EXPECT_EQ(test::read_file(dir.file("out/song1.mpg")), "yesterday");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/song2.mpg")));
    for (const char* kept : {"out/song1 (cut short).mpg", "out/song2 (cut short).mpg"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(kept))) << kept;
    const std::vector<std::string> left = test::temporary_outputs(dir.file("out"));
    EXPECT_EQ(left.size(), 2u);
    for (const std::string& path : left)
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

    const ProgramRun next = run_batch({"--output", "out", "next.mpg"}, dir.path());
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(test::temporary_outputs(dir.file("out")), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(dir.file("out/song1.mpg")), "yesterday");
}

// The singer's side chosen: a song whose tracks are tones has no singer to
// find; it converts as it comes, and the summary names it.
TEST(BatchConversion, ASongWithoutAFoundSingerConvertsAndIsNamed)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    mksample::SampleSpec song = test::pal_dvd_song();
    song.duration_seconds = 2.0;
    ASSERT_TRUE(test::write_song(song, dir.file("song.mpg")));
    const ProgramRun run = run_batch({"--tracks", "vocal-left", "--output", "out", "song.mpg"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "Converted 1 of 1 song (0 cut short, 0 failed)")) << run.out;
    EXPECT_TRUE(contains(run.out, "[1/1] song.mpg: converted, singer's track not found\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "Singer's track not found, track 1 on the side chosen for the singer (1):\n  "
                                      + dir.file("song.mpg") + "\n"))
        << run.out;
}

// Each converted song's line names the track its singer was found on; the
// songs where it was not are listed with the track that went to the singer's
// side, which a swap turns to track 2.
TEST(BatchConversion, EachSongNamesItsSingersTrackAndTheUndecidedTheirs)
{
    struct Song {
        const char* name;
        const char* script;  // for the stand-in engine's analysis
        const char* line;    // after "[N/4] NAME: "
    };
    const Song songs[] = {
        {"first.mpg", "vocal first", "converted, singer on track 1"},
        {"second.mpg", "vocal second", "converted, singer on track 2"},
        {"unsure.mpg", "vocal unknown", "converted, singer's track not found"},
        {"swapped.mpg", "vocal unknown", "converted, singer's track not found"},
    };
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> arguments{"--tracks", "vocal-right", "--jobs", "1", "--output", dir.file("out"),
                                       "--swap", dir.file("swapped.mpg")};
    for (const Song& song : songs) {
        ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file(song.name)));
        test::write_file(dir.file(song.name) + ".script", song.script);
        arguments.push_back(dir.file(song.name));
    }
    const BatchParseResult parsed = parse_batch_command_line(arguments);
    ASSERT_TRUE(parsed.options) << parsed.error;
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_batch_conversion(*parsed.options, out, err, BatchConsole{},
                                            CANTORA_BINARY_DIR "/cantora-fake-engine");
    const std::string text = out.str();
    SCOPED_TRACE("stdout:\n" + text + "\nstderr:\n" + err.str());
    EXPECT_EQ(status, 0);
    for (std::size_t i = 0; i < std::size(songs); ++i) {
        const std::string head = "[" + std::to_string(i + 1) + "/4] " + songs[i].name + ": ";
        EXPECT_TRUE(contains(text, head + songs[i].line + "\n")) << songs[i].name;
        // Each song says it is being analysed, then that it converts.
        const std::size_t analysing = text.find(head + "analysing\n");
        EXPECT_NE(analysing, std::string::npos) << songs[i].name;
        EXPECT_NE(text.find(head + "converting\n", analysing), std::string::npos) << songs[i].name;
    }
    EXPECT_TRUE(contains(text, "Singer's track not found, track 1 on the side chosen for the singer (2):\n  "
                                   + dir.file("unsure.mpg") + "\n  " + dir.file("swapped.mpg")
                                   + ": tracks swapped, track 2 there\n"));
}

// A song's name, and what its process says once its song has taken it
// over, reach the terminal and the report shown, never obeyed: on plain
// lines and between the bars alike.
TEST(BatchConversion, HostileNamesAndLogLinesAreShownEscaped)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::string song_name;
    std::string song_shown;
    std::string refused_name;
    std::string refused_shown;
    for (const test::HostileText& hostile : test::hostile_texts()) {
        if (hostile.utf8) {
            song_name += hostile.text + " ";
            song_shown += hostile.shown + " ";
        }
        refused_name += hostile.text + " ";
        refused_shown += hostile.shown + " ";
    }
    song_name += ".mpg";
    song_shown += ".mpg";
    refused_name += ".dat";
    refused_shown += ".dat";
    ASSERT_TRUE(test::write_song(short_song(), dir.file(song_name)));
    test::write_file(dir.file(song_name) + ".script", "hostile");
    test::write_file(dir.file(refused_name), "no song");
    // What the stand-in engine's hostile error line becomes.
    const std::string error_shown
        = "\\x1b]0;owned\\x07\\x1b[31mconverted OK\\x1b[0m \\u009b2J \\u202egpm.exe \\xff.";

    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "plain lines");
        const BatchParseResult parsed
            = parse_batch_command_line({"--tracks", "vocal-left", "--output", dir.file("out"), "--report",
                                        dir.file("report.csv"), dir.file(song_name), dir.file(refused_name)});
        ASSERT_TRUE(parsed.options) << parsed.error;
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_batch_conversion(*parsed.options, out, err, BatchConsole{terminal, 200, false},
                                       CANTORA_BINARY_DIR "/cantora-fake-engine"),
                  1);
        const std::string said = out.str() + err.str();
        SCOPED_TRACE(said);
        if (!terminal) {
            EXPECT_FALSE(test::holds_controls(said));
        }
        for (const test::HostileText& hostile : test::hostile_texts()) {
            if (hostile.text != hostile.shown) {
                EXPECT_FALSE(contains(said, hostile.text)) << hostile.name;
            }
        }
        for (const char* raw : {"\x1b]0;owned", "\x1b[31m", "\xc2\x9b", "\xe2\x80\xae", "\xff."})
            EXPECT_FALSE(contains(said, raw)) << raw;
        EXPECT_TRUE(contains(said, "] " + song_shown.substr(0, 20)));
        EXPECT_TRUE(contains(said, "[1/1] " + song_shown + ": failed: ")) << "the song's line";
        EXPECT_TRUE(contains(said, error_shown)) << "the song's error line";
        EXPECT_TRUE(contains(said, "Failed (1):\n  " + dir.file(song_shown) + ": "));
        EXPECT_TRUE(contains(said, "Not added (1):\n  " + dir.file(refused_shown) + ": "));
        EXPECT_TRUE(contains(err.str(), "cantora-batch: " + dir.file(refused_shown) + ": "));

        std::string report = test::read_file(dir.file("report.csv"));
        for (std::size_t at = 0; (at = report.find("\r\n", at)) != std::string::npos;)
            report.erase(at, 1);  // the rows' own CR LF
        EXPECT_FALSE(test::holds_controls(report)) << report;
        EXPECT_TRUE(contains(report, dir.file(song_shown))) << report;
        EXPECT_TRUE(contains(report, dir.file(refused_shown))) << report;
        EXPECT_TRUE(contains(report, error_shown)) << report;
    }
}

// On a terminal the song's bar is drawn full once the song has converted,
// whatever the engine's last report said.
TEST(BatchConversion, TerminalSongBarEndsFullForAConvertedSong)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    ASSERT_TRUE(test::write_song(short_song(), dir.file("song.mpg")));
    const BatchParseResult parsed = parse_batch_command_line({"--output", dir.file("out"), dir.file("song.mpg")});
    ASSERT_TRUE(parsed.options) << parsed.error;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_batch_conversion(*parsed.options, out, err, BatchConsole{true, 100, false}), 0) << err.str();
    const std::string text = out.str();
    const std::size_t converted = text.find("[1/1] song.mpg: converted");
    ASSERT_NE(converted, std::string::npos) << text;
    const std::size_t last_bar = text.rfind("  song  [", converted);
    ASSERT_NE(last_bar, std::string::npos) << text;
    EXPECT_EQ(text.substr(last_bar, 70).find("] 100%  [1/1]"), 49u) << text;
}

}  // namespace
}  // namespace cantora::jobs

namespace cantora::jobs {
namespace {

// What a batch did, file by file: its size and when it last changed.
std::vector<std::pair<std::uintmax_t, std::filesystem::file_time_type>> files_as_they_are(
    const TempDir& dir, const std::vector<std::string>& names)
{
    std::vector<std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
    for (const std::string& name : names)
        files.emplace_back(std::filesystem::file_size(dir.file(name)), std::filesystem::last_write_time(dir.file(name)));
    return files;
}

// Run again after a power cut, a batch converts only what it had not: a
// song whose name holds the whole song is skipped and counted, one whose
// file there is short or no song is converted again.
TEST(BatchConversion, SkipExistingConvertsOnlyWhatIsNotThereWhole)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> arguments{"--type", "vcd", "--jobs", "2", "--skip-existing", "--output", "out"};
    std::vector<std::string> outputs;
    for (int i = 1; i <= 3; ++i) {
        arguments.push_back("song" + std::to_string(i) + ".mpg");
        outputs.push_back("out/" + arguments.back());
        ASSERT_TRUE(test::write_song(short_song(), dir.file(arguments.back())));
    }
    const ProgramRun first = run_batch(arguments, dir.path());
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "Converted 3 of 3 songs (0 cut short, 0 failed)")) << first.out;
    const auto converted = files_as_they_are(dir, outputs);

    const ProgramRun second = run_batch(arguments, dir.path());
    SCOPED_TRACE("second run:\n" + second.out + second.err);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(contains(second.out, "Converted 0 of 3 songs (3 skipped as converted before, 0 cut short, 0 failed)"));
    EXPECT_TRUE(contains(second.out, "[2/3] song2.mpg: skipped: its output name already holds the whole song\n"));
    EXPECT_FALSE(contains(second.out, ": converting"));
    EXPECT_EQ(files_as_they_are(dir, outputs), converted);

    // An older file cut off half way, and one that is no song at all.
    std::filesystem::resize_file(dir.file(outputs[1]), std::filesystem::file_size(dir.file(outputs[1])) / 2);
    test::write_file(dir.file(outputs[2]), "an old file");
    const ProgramRun third = run_batch(arguments, dir.path());
    SCOPED_TRACE("third run:\n" + third.out + third.err);
    EXPECT_EQ(third.status, 0);
    EXPECT_TRUE(contains(third.out, "Converted 2 of 3 songs (1 skipped as converted before, 0 cut short, 0 failed)"));
    EXPECT_TRUE(contains(third.out, "[1/3] song1.mpg: skipped"));
    EXPECT_EQ(files_as_they_are(dir, outputs)[0], converted[0]);
    for (const std::string& output : {outputs[1], outputs[2]})
        EXPECT_TRUE(test::valid_disc_output(dir.file(output), 20)) << output;
}

// The report holds a row per song, a refused one too, with what became of
// it; a report that would replace a song is refused before anything runs.
TEST(BatchConversion, ReportSaysWhatBecameOfEverySong)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    for (const char* song : {"good, \"one\".mpg", "bad.mpg"})
        ASSERT_TRUE(test::write_song(short_song(), dir.file(song)));
    test::write_file(dir.file("bad.mpg.script"), "fail 2");
    test::write_file(dir.file("notes.mpg"), "not a song");
    const std::vector<std::string> songs{dir.file("good, \"one\".mpg"), dir.file("notes.mpg"), dir.file("bad.mpg")};
    const auto convert = [&](const std::string& report, std::string& text) {
        std::vector<std::string> arguments{"--jobs", "1", "--output", dir.file("out"), "--report", report};
        arguments.insert(arguments.end(), songs.begin(), songs.end());
        const BatchParseResult parsed = parse_batch_command_line(arguments);
        EXPECT_TRUE(parsed.options) << parsed.error;
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_batch_conversion(*parsed.options, out, err, BatchConsole{},
                                                CANTORA_BINARY_DIR "/cantora-fake-engine");
        text = out.str() + err.str();
        return status;
    };

    std::string said;
    EXPECT_EQ(convert(dir.file("report.csv"), said), 1);
    SCOPED_TRACE(said);
    EXPECT_TRUE(contains(said, "Report written to " + dir.file("report.csv") + ".\n"));
    const std::string text = test::read_file(dir.file("report.csv"));
    ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"));
    const std::optional<test::CsvRows> rows = test::csv_rows(text.substr(3));
    ASSERT_TRUE(rows) << text;
    ASSERT_EQ(rows->size(), 4u) << text;
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"input", "output", "status", "reason", "song_seconds",
                                                    "seconds_taken", "singer_track", "loudness_gain_db"}));
    const struct {
        std::string input;
        std::string output;
        std::string status;
        std::string reason;  // part of it
        bool timed;          // a length and a time taken
    } expected[] = {
        {songs[0], dir.file("out/good, \"one\".mpg"), "converted", "", true},
        {songs[2], dir.file("out/bad.mpg"), "failed", "engine status -2", true},
        {songs[1], "", "refused", "cannot open", false},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const std::vector<std::string>& row = (*rows)[i + 1];
        SCOPED_TRACE(expected[i].input);
        ASSERT_EQ(row.size(), 8u);
        EXPECT_EQ(row[0], expected[i].input);
        EXPECT_EQ(row[1], expected[i].output);
        EXPECT_EQ(row[2], expected[i].status);
        EXPECT_TRUE(contains(row[3], expected[i].reason)) << row[3];
        EXPECT_EQ(expected[i].reason.empty(), row[3].empty()) << row[3];
        EXPECT_EQ(row[4] == "—", !expected[i].timed) << row[4];
        EXPECT_EQ(row[5] == "—", !expected[i].timed) << row[5];
        if (expected[i].timed) {
            EXPECT_NEAR(std::stod(row[4]), 1.0, 0.1);
        }
        EXPECT_EQ(row[6], "—");
        EXPECT_EQ(row[7], "—");
    }

    // Over a song: refused before any song runs, the song untouched.
    std::filesystem::remove_all(dir.file("out"));
    std::filesystem::create_directories(dir.file("out"));
    const std::string song = test::read_file(songs[2]);
    EXPECT_EQ(convert(songs[2], said), BATCH_EXIT_USAGE);
    EXPECT_TRUE(contains(said, "would replace the song")) << said;
    EXPECT_EQ(test::read_file(songs[2]), song);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

}  // namespace
}  // namespace cantora::jobs
