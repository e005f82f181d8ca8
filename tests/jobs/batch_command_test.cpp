/*
 * Checks the batch program from outside and its command-line parser from inside. The BatchCommand
 * tests run the program in a fresh temporary folder, so relative names resolve there, and compare
 * its exit status, standard output and error stream. The statuses follow one scheme: 0 when all
 * went well, 1 when a song was refused but the rest were handled, 2 when the command line itself
 * was unusable. The BatchCommandLine tests call the parser directly and look at the options it
 * returns. Expected texts are mostly compared whole, so an extra line on either stream fails a
 * test as surely as a wrong one.
 */
#include "cli/batch_command.h"

#include "batch_program.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/hostile_texts.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace cantora::jobs {
namespace {

using test::ProgramRun;
using test::run_batch;
using test::TempDir;

// The song a.mpg named in most rows is not created. Had such a command line been accepted, the run
// would have ended with status 1 for a song that cannot be opened, so status 2 shows that the
// arguments were refused first.
TEST(BatchCommand, HelpAndUsageErrors)
{
    TempDir dir;
    const ProgramRun help = run_batch({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: cantora-batch")) << help.out;
    for (const char* option : {"--jobs N", "--from LIST", "--shard K/N"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    // Readable as a list, but every line is blank: the complaint has to be that no song was given,
    // not that the list is bad.
    test::write_file(dir.file("blank.txt"), "\r\n  \n\t\n");
    // The length is spelled out because the text begins with a NUL byte, at which a plain C string
    // would end. 11 bytes up to the first newline, 8 for the name and 1 for the last newline make
    // 20. The file does contain a line that reads as a song name, so it must be refused as a whole
    // for not being text.
    test::write_file(dir.file("song.mpg"), std::string("\0\0\x01\xba\x44\0\x04\0\x04\x01\nsong.mpg\n", 20));
    std::filesystem::create_directories(dir.file("lists"));

    struct Wrong {
        std::vector<std::string> arguments;
        // An empty text is found at position 0 of any message, so rows that leave this blank check
        // just the status, the silent standard output and the prefix.
        std::string says;  // in the message, when it matters
    };
    // Numeric options are tried just outside their limits (0 and 65 for 1 to 64, 0 and 86401 for 1
    // to 86400) and with signs, fractions and trailing letters, which a lenient number reader
    // would cut off and accept: "4x" must not become 4. An option that comes last without its
    // value is a case of its own, since there is no next argument to read.
    const std::vector<Wrong> wrong{
        {{}, ""},
        {{"--list"}, ""},
        {{"--bogus", "a.mpg"}, ""},
        {{"--standard", "secam", "--list", "a.mpg"}, ""},
        {{"--type=svcd", "--list", "a.mpg"}, ""},
        {{"--list", "a.mpg", "--tracks"}, ""},
        {{"--dry-run", "a.mpg"}, ""},
        {{"--output", "  ", "--dry-run", "a.mpg"}, ""},
        {{"--list", "--dry-run", "--output", "out", "a.mpg"}, ""},
        {{"--list=yes", "a.mpg"}, ""},
        {{"--jobs", "0", "--list", "a.mpg"}, "'0'"},
        {{"--jobs=65", "--list", "a.mpg"}, "from 1 to 64"},
        {{"--jobs", "-2", "--list", "a.mpg"}, "'-2'"},
        {{"--jobs", "two", "--list", "a.mpg"}, "'two'"},
        {{"--jobs", "2.5", "--list", "a.mpg"}, "'2.5'"},
        {{"--jobs", "4x", "--list", "a.mpg"}, "'4x'"},
        {{"--jobs=", "--list", "a.mpg"}, "--jobs"},
        {{"--jobs", "99999999999", "--list", "a.mpg"}, "'99999999999'"},
        {{"--list", "a.mpg", "--jobs"}, "--jobs"},
        {{"--stall-timeout", "0", "--list", "a.mpg"}, "whole number of seconds from 1 to 86400, not '0'"},
        {{"--stall-timeout=86401", "--list", "a.mpg"}, "'86401'"},
        {{"--stall-timeout", "-5", "--list", "a.mpg"}, "'-5'"},
        {{"--stall-timeout", "1.5", "--list", "a.mpg"}, "'1.5'"},
        {{"--stall-timeout", "2m", "--list", "a.mpg"}, "'2m'"},
        {{"--stall-timeout=", "--list", "a.mpg"}, "--stall-timeout"},
        {{"--list", "a.mpg", "--stall-timeout"}, "--stall-timeout needs a number of seconds"},
        {{"--shard", "0/2", "--list", "a.mpg"}, "'0/2'"},
        {{"--shard", "3/2", "--list", "a.mpg"}, "'3/2'"},
        {{"--shard", "a/b", "--list", "a.mpg"}, "'a/b'"},
        {{"--shard", "1/0", "--list", "a.mpg"}, "'1/0'"},
        {{"--shard", "2", "--list", "a.mpg"}, "'2'"},
        {{"--shard=1/2/3", "--list", "a.mpg"}, "'1/2/3'"},
        {{"--shard", "-1/2", "--list", "a.mpg"}, "'-1/2'"},
        {{"--shard", " 1/2", "--list", "a.mpg"}, "' 1/2'"},
        {{"--shard", "1/", "--list", "a.mpg"}, "'1/'"},
        {{"--list", "a.mpg", "--shard"}, "--shard"},
        {{"--list", "--from", "missing.txt"}, "song list missing.txt (No such file or directory)"},
        {{"--list", "a.mpg", "--from", "missing.txt"}, "missing.txt"},
        {{"--list", "--from", "lists"}, "song list lists (Is a directory)"},
        {{"--list", "--from", "song.mpg"}, "song list song.mpg (not a text file)"},
        {{"--list", "--from", "blank.txt"}, "no input file given"},
        {{"--list", "--from"}, "--from"},
        {{"--list", "a.mpg", "--swap", "b.mpg"}, "--swap names b.mpg, which is not one of the songs"},
        {{"--list", "a.mpg", "--swap"}, "--swap"},
        {{"--list", "a.mpg", "--swap-from", "missing.txt"}, "song list missing.txt"},
        {{"--skip-existing=yes", "--output", "out", "a.mpg"}, "--skip-existing takes no value"},
        {{"--no-confine=1", "--output", "out", "a.mpg"}, "--no-confine takes no value"},
        {{"--output", "out", "a.mpg", "--report"}, "--report needs a file"},
        {{"--report=", "--output", "out", "a.mpg"}, "--report needs a file"},
        {{"--report", "r.csv", "--list", "a.mpg"}, "not with --list"},
        {{"--report", "r.csv", "--dry-run", "--output", "out", "a.mpg"}, "not with --dry-run"},
    };
    for (const auto& [arguments, says] : wrong) {
        const ProgramRun run = run_batch(arguments, dir.path());
        // Brackets keep empty and blank arguments visible in a failure message, as in [--output][
        // ][--dry-run][a.mpg].
        std::string shown;
        for (const auto& a : arguments)
            shown += "[" + a + "]";
        EXPECT_EQ(run.status, 2) << shown;
        // Whoever reads the table or the engine arguments from a pipe must not get half a result
        // from a refused command line.
        EXPECT_TRUE(run.out.empty()) << shown;
        EXPECT_TRUE(run.err.starts_with("cantora-batch: ")) << shown << run.err;
        EXPECT_NE(run.err.find(says), std::string::npos) << shown << run.err;
    }
}

// The version request wins over whatever stands beside it, before or after: an unknown option does
// not turn it into a usage error, and song.mpg, which does not exist here, is not reported.
TEST(BatchCommand, VersionIsTheProjectsOwn)
{
    TempDir dir;
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--version"}, {"--version", "--bogus"}, {"--list", "song.mpg", "--version"}}) {
        const ProgramRun run = run_batch(arguments, dir.path());
        EXPECT_EQ(run.status, 0) << arguments.front();
        // The version macro is joined to its neighbours as adjacent string literals, so the build
        // has to define it with its quotes.
        EXPECT_EQ(run.out, "cantora-batch (Cantora) " CANTORA_PROJECT_VERSION "\nCantora is free software under the GNU "
                           "GPL, version 2 or later, with NO WARRANTY.\n");
        EXPECT_EQ(run.err, "");
    }
}

// Converting makes a missing output folder, the folders above it too, and
// says so; listing and a dry run make nothing. Only a folder that cannot be
// made is a usage error.
TEST(BatchCommand, ConvertingMakesAMissingOutputFolder)
{
    // The cases share this folder and run in order. The first three must leave out/deep absent,
    // the fourth makes it, and the fifth relies on finding it.
    TempDir dir;
    ASSERT_TRUE(test::write_song(test::small_two_track_song(1.0), dir.file("song.mpg")));
    // A plain file where a parent folder is needed makes creation fail whoever runs the test, root
    // included, which a folder without write permission would not.
    test::write_file(dir.file("a-file"), "not a folder\n");
    struct Case {
        const char* mode;    // --list, --dry-run, or nothing: convert
        const char* folder;  // the output folder, under the test's
        int status;
        // The mark {} stands for the full path of the case's folder, known only once the temporary
        // folder exists.
        std::string err;     // the whole error stream, after the folder's path
        // This is about out/deep even in the case that names a-file/out, so that case also shows
        // that no other folder was made.
        bool made;           // out/deep/ exists afterwards
    };
    const Case cases[] = {
        {"--list", "out/deep", 0, "", false},
        {"--dry-run", "out/deep", 2, "cantora-batch: the output folder {}/ does not exist\n", false},
        {"", "a-file/out", 2, "cantora-batch: cannot make the output folder {}/: Not a directory\n", false},
        {"", "out/deep", 0, "cantora-batch: created the output folder {}/\n", true},
        // Made once: the next run finds it.
        {"", "out/deep", 0, "", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--output", dir.file(c.folder), "song.mpg"};
        // Converting has no option of its own. An empty mode must add nothing, because an empty
        // string would reach the program as an argument.
        if (*c.mode)
            arguments.insert(arguments.begin(), c.mode);
        const ProgramRun run = run_batch(arguments, dir.path());
        std::string err = c.err;
        if (const std::size_t at = err.find("{}"); at != std::string::npos)
            err.replace(at, 2, dir.file(c.folder));
        SCOPED_TRACE(std::string(c.mode) + " " + c.folder + ":\n" + run.out + run.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(std::filesystem::is_directory(dir.file("out/deep")), c.made);
        // file_size throws when the file is missing, so this fails both for an absent output and
        // for an empty one.
        if (c.made) {
            EXPECT_GT(std::filesystem::file_size(dir.file("out/deep/song.mpg")), 0u);
        }
    }
    // The failed case must not have replaced the file with a folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("a-file")));
}

// Table lines for accepted files only; every rejected file named with its
// reason on the error stream; the probe's own lines on neither.
TEST(BatchCommand, ListPrintsTheTaskTable)
{
    // The first run has good songs alone and ends with 0. The second mixes one good song with four
    // bad ones and a duplicate, and ends with 1 while still listing the good one.
    TempDir dir;
    const std::string chinese = "月亮代表我的心 (现场版).mpg";
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file(chinese)));
    // To FFmpeg, concat:a|b is an address that joins two files. The b.mpg it would name exists as
    // well and holds video of a refused codec, so taking this name as an address instead of a file
    // could not give the accepted 4:3 row expected below.
    ASSERT_TRUE(test::write_song(test::ntsc_4x3_song(), dir.file("concat:b.mpg|b.mpg")));
    mksample::SampleSpec mpeg4 = test::pal_dvd_song();
    mpeg4.format = "mpeg";
    mpeg4.videos[0].codec = "mpeg4";
    ASSERT_TRUE(test::write_song(mpeg4, dir.file("b.mpg")));
    mksample::SampleSpec audio_only = test::pal_dvd_song();
    audio_only.format = "mpeg";
    // The audio tracks stay, so the file opens normally and is refused for its missing video, not
    // as unreadable.
    audio_only.videos.clear();
    ASSERT_TRUE(test::write_song(audio_only, dir.file("voice.mpg")));
    test::write_file(dir.file("notes.mpg"), "lyrics only\n");

    const ProgramRun good = run_batch({"--list", chinese, "concat:b.mpg|b.mpg"}, dir.path());
    EXPECT_EQ(good.status, 0) << good.err;
    // Songs are given by relative name. The path column shows the full path, while the last column
    // keeps the name.
    EXPECT_EQ(good.out, "0\t1\t2\t16:9\t" + dir.file(chinese) + "\tWaiting\t" + chinese + "\n" +
                            "1\t1\t1\t4:3\t" + dir.file("concat:b.mpg|b.mpg") + "\tWaiting\tconcat:b.mpg|b.mpg\n");

    const ProgramRun mixed =
        run_batch({"--list", "missing.mpg", "b.mpg", chinese, "voice.mpg", "notes.mpg", "./" + chinese}, dir.path());
    EXPECT_EQ(mixed.status, 1);
    // The same song twice, by another spelling of its path too, is taken once.
    EXPECT_EQ(mixed.out, "0\t1\t2\t16:9\t" + dir.file(chinese) + "\tWaiting\t" + chinese + "\n");
    // Refusals keep the order of the arguments. The repeated song is neither listed again nor
    // complained about.
    EXPECT_EQ(mixed.err, "cantora-batch: missing.mpg: cannot open (No such file or directory)\n"
                         "cantora-batch: b.mpg: video codec mpeg4 is not MPEG-1/MPEG-2\n"
                         "cantora-batch: voice.mpg: no video stream\n"
                         "cantora-batch: notes.mpg: cannot open (Invalid data found when processing input)\n");
}

// A file's name is shown, never obeyed, wherever cantora-batch prints it:
// the table, the lines about rejected files, a usage error. A tab in a name
// cannot shift the table's columns.
TEST(BatchCommand, HostileNamesAreShownEscaped)
{
    TempDir dir;
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file("song.mpg")));
    // One real song is copied under every name, so a refusal can come from the name alone.
    const std::string song = test::read_file(dir.file("song.mpg"));
    std::vector<std::string> arguments{"--list"};
    std::string expected_out;
    std::string expected_err;
    int rows = 0;
    for (const test::HostileText& hostile : test::hostile_texts()) {
        // Every name is a song but the one that is no UTF-8, which no task can hold.
        const std::string name = hostile.text + "\t.mpg";
        test::write_file(dir.file(name), song);
        arguments.push_back(name);
        // The added tab must come out as a backslash and a t, two visible characters, or the row
        // would gain a column.
        const std::string shown = hostile.shown + "\\t.mpg";
        if (hostile.utf8)
            expected_out += std::to_string(rows++) + "\t1\t2\t16:9\t" + dir.file(shown) + "\tWaiting\t" + shown + "\n";
        else
            expected_err += "cantora-batch: " + hostile.shown + "\t.mpg: cannot open (the file name is not valid UTF-8)\n";
    }
    const ProgramRun run = run_batch(arguments, dir.path());
    // Status 1 depends on the hostile texts including at least one that is not UTF-8; without a
    // refused name the run would end with 0.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, expected_out);
    EXPECT_EQ(run.err, expected_err);
    // The table itself uses tabs and newlines, so this check has to let those two through and look
    // for the other control characters.
    EXPECT_FALSE(test::holds_controls(run.out + run.err));

    const test::HostileText& title = test::hostile_texts().front();
    // No such list was written, so the name comes back in the error message, a different path to
    // the terminal from the table.
    const ProgramRun usage = run_batch({"--list", "--from", title.text + ".txt"}, dir.path());
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("cannot read the song list " + title.shown + ".txt"), std::string::npos) << usage.err;
    EXPECT_FALSE(test::holds_controls(usage.err)) << usage.err;
}

TEST(BatchCommand, DryRunPrintsTheEngineArguments)
{
    TempDir dir;
    // Spaces, parentheses and Chinese characters need no quoting in the output, because tabs
    // separate the arguments.
    const std::string name = "我的 歌 (1).mpg";
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file(name)));
    ASSERT_TRUE(test::write_song(test::ntsc_4x3_song(), dir.file("one.mpg")));
    test::write_file(dir.file("notes.mpg"), "lyrics only\n");

    // This has to run before the folder is made below: a dry run refuses a missing output folder
    // instead of making it.
    const ProgramRun missing = run_batch({"--output", "out", "--dry-run", "one.mpg"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;

    std::filesystem::create_directories(dir.file("out"));
    // Choice values in any case, as operators type them.
    const ProgramRun run = run_batch({"--standard", "PAL", "--type=Dvd", "--aspect", "16:9", "--tracks",
                                      "Right-Left", "--output", "out", "--dry-run", name, "notes.mpg", "one.mpg"},
                                     dir.path());
    // The unreadable notes.mpg stands between the two songs. It raises the status to 1 but does
    // not stop the one after it.
    EXPECT_EQ(run.status, 1);
    const std::string out = dir.file("out/");
    // With Right-Left the second track goes into amerge first, so of the four merged channels c0
    // and c1 are track 2 and c2 and c3 are track 1. The pan then mixes c0 and c1 into the left
    // output and c2 and c3 into the right; its "<" scales the gains to a total of 1, which keeps
    // the sum from clipping. The second song has one audio track, so nothing can be swapped and
    // its audio is mapped directly.
    EXPECT_EQ(run.out, "cantora-engine\t-i\t" + dir.file(name) +
                           "\t-y\t-target\tpal-dvd\t-c:a\tmp2\t-b:a\t320k\t-ar\t44100\t-aspect\t16:9\t"
                           "-filter_complex\t[0:a:1][0:a:0]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]\t"
                           "-map\t[aout]\t-map\t0:v\t" + out + name + "\n" +
                           "cantora-engine\t-i\t" + dir.file("one.mpg") +
                           "\t-y\t-target\tpal-dvd\t-c:a\tmp2\t-b:a\t320k\t-ar\t44100\t-aspect\t16:9\t"
                           "-map\t0:a\t-map\t0:v\t" + out + "one.mpg\n");
    EXPECT_EQ(run.err, "cantora-batch: notes.mpg: cannot open (Invalid data found when processing input)\n");

    // The folder is given here with its closing slash, and the expected path shows that no second
    // one is added. Without choices the target is a PAL VCD at 4:3, with 224k audio where the DVD
    // above has 320k.
    const ProgramRun defaults = run_batch({"--output", out, "--dry-run", "one.mpg"}, dir.path());
    EXPECT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_EQ(defaults.out, "cantora-engine\t-i\t" + dir.file("one.mpg") +
                                "\t-y\t-target\tpal-vcd\t-c:a\tmp2\t-b:a\t224k\t-ar\t44100\t-aspect\t4:3\t"
                                "-map\t0:a\t-map\t0:v\t" + out + "one.mpg\n");
}

// A task whose output would be its own input is refused before anything
// could run; the song stays as it was.
TEST(BatchCommand, DryRunRefusesAnOutputThatIsTheInput)
{
    TempDir dir;
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file("song.mpg")));
    ASSERT_TRUE(test::write_song(test::ntsc_4x3_song(), dir.file("other.mpg")));
    const std::string before = test::read_file(dir.file("song.mpg"));

    // The output takes the name of its song, so writing into the song's own folder leads straight
    // back to song.mpg.
    const ProgramRun run = run_batch({"--tracks", "keep", "--output", ".", "--dry-run", "song.mpg"}, dir.path());
    EXPECT_EQ(run.status, 1);
    // No arguments may be printed for the refused task: they would carry -y, and anyone running
    // them would overwrite the song without being asked.
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("would overwrite the input file"), std::string::npos) << run.err;
    EXPECT_EQ(test::read_file(dir.file("song.mpg")), before);
}

// Parsing details that need no media.
TEST(BatchCommandLine, ReadsEveryForm)
{
    // Mixes the two ways to give a value, --name=value and --name value, and uses the upper limits
    // 64 and 86400, which must still be accepted. After the bare -- everything is a file, even a
    // name that starts with dashes.
    const BatchParseResult parsed = parse_batch_command_line(
        {"--standard=ntsc", "--type", "dvd", "--aspect=16:9", "--tracks", "keep", "--jobs", "64", "--shard=3/7",
         "--stall-timeout", "86400", "--skip-existing", "--no-confine", "--output", "/srv/out", "--dry-run", "--",
         "--odd name.mpg", "-"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    const BatchOptions& options = *parsed.options;
    EXPECT_EQ(options.mode, BatchMode::DryRun);
    // The choices are stored as positions: 1 is the second choice (ntsc, dvd, 16:9), and 0,
    // checked further down, is the default.
    EXPECT_EQ(options.settings.video_standard, 1);
    EXPECT_EQ(options.settings.encoding_type, 1);
    EXPECT_EQ(options.settings.aspect_choice, 1);
    EXPECT_EQ(options.settings.track_mapping, TrackMapping::KeepTracks);
    // The closing slash is added by the parser; the dry run expects output paths made of this text
    // followed directly by the song's name.
    EXPECT_EQ(options.settings.output_folder.toStdString(), "/srv/out/");
    EXPECT_EQ(options.files, (std::vector<std::string>{"--odd name.mpg", "-"}));
    EXPECT_EQ(options.jobs, 64);
    EXPECT_EQ(options.shard.index, 3);
    EXPECT_EQ(options.shard.count, 7);
    EXPECT_EQ(options.stall_timeout_seconds, 86400);
    EXPECT_TRUE(options.settings.skip_existing);
    EXPECT_TRUE(options.no_confine);

    const BatchParseResult defaults = parse_batch_command_line({"--list", "a.mpg"});
    ASSERT_TRUE(defaults.options) << defaults.error;
    EXPECT_EQ(defaults.options->mode, BatchMode::List);
    EXPECT_FALSE(defaults.options->no_confine);
    EXPECT_EQ(defaults.options->settings.video_standard, 0);
    EXPECT_EQ(defaults.options->settings.encoding_type, 0);
    EXPECT_EQ(defaults.options->settings.aspect_choice, 0);
    EXPECT_EQ(defaults.options->settings.track_mapping, TrackMapping::Track1LeftTrack2Right);
    // Compared with the function, not a number, because the default depends on the CPUs of the
    // machine running the test.
    EXPECT_EQ(defaults.options->jobs, default_song_slots());
    EXPECT_EQ(defaults.options->shard.index, 1);
    EXPECT_EQ(defaults.options->shard.count, 1);
    EXPECT_EQ(defaults.options->stall_timeout_seconds, kDefaultStallTimeoutSeconds);
    EXPECT_FALSE(defaults.options->settings.skip_existing);
    EXPECT_EQ(defaults.options->report_path, "");

    const BatchParseResult shortest = parse_batch_command_line({"--stall-timeout=1", "--list", "a.mpg"});
    ASSERT_TRUE(shortest.options) << shortest.error;
    EXPECT_EQ(shortest.options->stall_timeout_seconds, 1);

    // The comma belongs to the file name and must not split it. In both forms the report's name
    // must also stay out of the list of songs.
    for (const auto& arguments : {std::vector<std::string>{"--report", "r,1.csv", "--output", "o", "a.mpg"},
                                  std::vector<std::string>{"--report=r,1.csv", "--output", "o", "a.mpg"}}) {
        const BatchParseResult reported = parse_batch_command_line(arguments);
        ASSERT_TRUE(reported.options) << reported.error;
        EXPECT_EQ(reported.options->report_path, "r,1.csv");
        EXPECT_EQ(reported.options->files, std::vector<std::string>{"a.mpg"});
    }
}

// Song lists come after the files of the command line, in the order given;
// a list saved on Windows (byte order mark, CR LF) reads like any other, a
// name is taken as it stands, spaces and all, and a comment is no song.
TEST(BatchCommandLine, SongListsFollowTheFiles)
{
    TempDir dir;
    // The escape \xBF ends where the next character is no hex digit, here the s of songs; a first
    // name starting with a to f or a digit would be swallowed into it. The list also has an empty
    // line, a line of blanks and a last name without a newline.
    test::write_file(dir.file("first.txt"),
                     "\xEF\xBB\xBFsongs/a.mpg\r\n\r\n  \t\r\n/srv/月亮代表我的心.mpg\r\n two  spaces .mpg\nlast.mpg");
    // A # makes a comment in the first column alone. So #c.mpg is dropped, while ./#d.mpg and the
    // name with a space before its # remain songs, which also shows how to list a file whose name
    // starts with #.
    test::write_file(dir.file("second.txt"), "# disc 2\r\n\nb.mpg\n#c.mpg\n./#d.mpg\n #e.mpg\n\n");
    const BatchParseResult parsed = parse_batch_command_line({"--list", "given.mpg", "--from", dir.file("first.txt"),
                                                              "--from=" + dir.file("second.txt"), "given 2.mpg"});
    ASSERT_TRUE(parsed.options) << parsed.error;
    // given 2.mpg stands after both lists on the command line and still comes before their songs.
    EXPECT_EQ(parsed.options->files,
              (std::vector<std::string>{"given.mpg", "given 2.mpg", "songs/a.mpg", "/srv/月亮代表我的心.mpg",
                                        " two  spaces .mpg", "last.mpg", "b.mpg", "./#d.mpg", " #e.mpg"}));
}

// A list on standard input or in a named pipe can be read only once: the
// songs it names are listed and their arguments shown all the same.
TEST(BatchCommand, ReadsASongListFromAPipe)
{
    TempDir dir;
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file("a.mpg")));
    ASSERT_TRUE(test::write_song(test::ntsc_4x3_song(), dir.file("b b.mpg")));
    // Needed by the dry run, which refuses a missing output folder.
    std::filesystem::create_directories(dir.file("out"));
    const std::string list = "a.mpg\nb b.mpg\n";
    // The assertion in here leaves just this lambda, so a wrong line count does not stop the
    // remaining runs. The tabs around each path make it match a whole field, in the table and in
    // the engine arguments alike.
    const auto expect_both_songs = [&](const ProgramRun& run) {
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = test::lines_of(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_NE(lines[0].find("\t" + dir.file("a.mpg") + "\t"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("\t" + dir.file("b b.mpg") + "\t"), std::string::npos) << lines[1];
    };

    for (const char* mode : {"--list", "--dry-run"}) {
        SCOPED_TRACE(mode);
        {
            // The braces end this object before the named pipe is tried. Each run needs a fresh
            // source, since the first reader uses up what a pipe holds.
            const test::PipedStandardInput input(list);
            expect_both_songs(run_batch({mode, "--output", "out", "--from", "/dev/stdin"}, dir.path()));
        }
        const test::NamedPipeWriter pipe(dir.file("songs.fifo"), list);
        ASSERT_TRUE(pipe.made());
        expect_both_songs(run_batch({mode, "--output", "out", "--from", "songs.fifo"}, dir.path()));
    }
}

// --swap names a song however it is written; the dry run shows that song's
// tracks turned round and the others as they were.
TEST(BatchCommand, SwapTurnsTheNamedSongsTracksOnly)
{
    // The three songs cover three situations: a.mpg is named through a symbolic link, b.mpg is not
    // named, and c.mpg is named by its full path in a list while the command line reaches it by a
    // detour through "..".
    TempDir dir;
    std::filesystem::create_directories(dir.file("songs"));
    std::filesystem::create_directories(dir.file("out"));
    // Two tracks are needed, as a song with one gets no filter in which a swap could be seen.
    for (const char* name : {"songs/a.mpg", "songs/b.mpg", "songs/c.mpg"})
        ASSERT_TRUE(test::write_song(test::small_two_track_song(0.5), dir.file(name)));
    test::write_file(dir.file("swaps.txt"), dir.file("songs/c.mpg") + "\n");
    std::filesystem::create_symlink(dir.file("songs/a.mpg"), dir.file("link.mpg"));

    const ProgramRun run = run_batch({"--output", "out", "--dry-run", "--swap", "link.mpg", "--swap-from", "swaps.txt",
                                      "songs/a.mpg", "songs/b.mpg", "./songs/../songs/c.mpg"},
                                     dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> vectors = test::lines_of(run.out);
    // Checked before the lines are indexed below.
    ASSERT_EQ(vectors.size(), 3u) << run.out;
    // Track 2 ahead of track 1 in the merge marks a swapped song.
    const std::string swapped = "[0:a:1][0:a:0]amerge";
    EXPECT_NE(vectors[0].find(swapped), std::string::npos) << vectors[0];
    EXPECT_EQ(vectors[1].find(swapped), std::string::npos) << vectors[1];
    EXPECT_NE(vectors[2].find(swapped), std::string::npos) << vectors[2];
}

// The default follows the CPUs this process may use, not the machine's.
TEST(BatchCommandLine, JobsDefaultToTheCpusOfTheAffinityMask)
{
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpu_count(), CPU_COUNT(&all));
    // One song per usable CPU, up to 8: 4 CPUs give 4 and 12 give 8.
    EXPECT_EQ(default_song_slots(), std::min(CPU_COUNT(&all), 8));

    int usable = 0;
    int jobs = 0;
    // Process id 0 means the calling thread, so the mask is narrowed in a thread of its own and
    // the tests that follow in this process keep all their CPUs.
    std::thread pinned([&] {
        int first = 0;
        // The CPU is picked from the current mask because number 0 may not be in it. The mask of a
        // running thread is not empty, so the loop ends.
        while (!CPU_ISSET(first, &all))
            ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // If the mask cannot be set, both results stay 0 and the checks after the join fail
        // instead of passing unnoticed.
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            return;
        usable = usable_cpu_count();
        if (const BatchParseResult parsed = parse_batch_command_line({"--list", "a.mpg"}); parsed.options)
            jobs = parsed.options->jobs;
    });
    // The join must come before the results are read: they are plain integers written by the other
    // thread.
    pinned.join();
    EXPECT_EQ(usable, 1);
    EXPECT_EQ(jobs, 1);
}

}  // namespace
}  // namespace cantora::jobs
