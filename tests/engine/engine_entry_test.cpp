// The engine entry: the option phase, its failure messages and statuses, the
// clean-up, and the cantora-engine program around it.
#include "engine/transcode/engine_entry.h"

#include "engine/engine_process.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/options/device_library.h"
#include "engine/filters/filtergraph.h"
#include "engine/input_test_media.h"
#include "engine/state/engine_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

// Exercises the engine's entry at two levels. The program tests start the built executable through
// run_engine_program and compare its exit status with fragments of its two output streams. The
// entry tests call run_engine, engine_cleanup and their helpers inside the test process, where
// they can also look at the shared engine_state() and the captured log. A failure that run_engine
// returns as a negative number leaves the program as a positive status: a lone "-i" gives -22 here
// and 22 there. As the state outlives a call, several tests run the engine repeatedly and expect
// empty lists after each run.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One command line and what it must produce. Fragments may stand anywhere in their stream, and an
// empty list leaves that stream unchecked.
struct ProgramCase {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> out;  // fragments of standard output
    std::vector<std::string> err;  // fragments of standard error
};

TEST(EngineProgram, ExitStatusAndWhatTheUserSees)
{
    // Help, version and listing requests end with status 1 although they print what was asked for,
    // so the status alone does not mean an error message was shown. 22 is EINVAL, from the
    // argument list that ends where the value of "-i" should be.
    const ProgramCase cases[] = {
        {{},
         1,
         {},
         {"Cantora audio and video converter\n",
          "usage: cantora-engine [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
          "Use -h to get full help or, even better, run 'man cantora-engine'\n"}},
        {{"-i"}, 22, {}, {"Missing argument for option 'i'.\n", "Error splitting the argument list: Invalid argument\n"}},
        {{"-no_such_option", "1"}, 255, {}, {"Unrecognized option 'no_such_option'.\n"}},
        {{"-h"}, 1, {"Getting help:\n", "Print help / information / capabilities:\n", "\nVideo options:\n"}, {}},
        {{"-h", "long"}, 1, {"Advanced global options:\n", "Advanced Audio options:\n"}, {}},
        {{"-version"}, 1, {"cantora-engine version ", "\nlibavformat    59."}, {}},
        {{"-formats"}, 1, {"File formats:\n", "\n DE mpeg            "}, {}},
        {{"-encoders"}, 1, {"Encoders:\n", " mpeg2video           MPEG-2 video\n"}, {}},
        {{"-filters"}, 1, {"Filters:\n", " amerge           N->A       "}, {}},
        {{"-sources"}, 1, {"Device name is not provided."}, {}},
    };
    // One directory serves all cases, since the child truncates its two capture files at each
    // start and no output carries over to the next case.
    test::TempDir dir;
    for (const ProgramCase& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args)
            shown += arg + " ";
        // Names the failing command line in the report; for the case without arguments the trace
        // is empty.
        SCOPED_TRACE(shown);
        const test::ProcessResult result = test::run_engine_program(dir.path().string(), c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // The failure text is cut at 3000 characters because the help and the listings are long.
        for (const std::string& part : c.out)
            EXPECT_TRUE(contains(result.out, part)) << part << " not in:\n" << result.out.substr(0, 3000);
        for (const std::string& part : c.err)
            EXPECT_TRUE(contains(result.err, part)) << part << " not in:\n" << result.err;
    }
}

TEST(EngineProgram, HelpGoesToStandardOutputOnly)
{
    test::TempDir dir;
    const auto result = test::run_engine_program(dir.path().string(), {"-h", "bogus"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: nothing may be printed before the message.
    EXPECT_EQ(result.out.rfind("Unknown help option 'bogus'.\n", 0), 0u) << result.out;
}

TEST(EngineProgram, DetachedRunIsSilent)
{
    test::TempDir dir;
    // The same lone "-i" prints two messages in an ordinary run. Here the exit status is the only
    // sign of the failure, so "-d" must take effect before the argument list is reported as wrong.
    const auto result = test::run_engine_program(dir.path().string(), {"-d", "-i"});
    EXPECT_EQ(result.exit_code, 22);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

TEST(EngineProgram, LevelOptionQuietsTheRun)
{
    test::TempDir dir;
    // The level has to be in force before the splitting error is logged, though both options stand
    // on the same command line; otherwise the error text would reach standard error.
    const auto quiet = test::run_engine_program(dir.path().string(), {"-v", "quiet", "-i"});
    EXPECT_EQ(quiet.exit_code, 22);
    EXPECT_EQ(quiet.err, "");

    const auto bad = test::run_engine_program(dir.path().string(), {"-loglevel", "loud"});
    EXPECT_EQ(bad.exit_code, 1) << "the handler's -1 fails the global options";
    EXPECT_TRUE(contains(bad.err, "Invalid loglevel \"loud\". Possible levels are numbers or:\n")) << bad.err;
    EXPECT_TRUE(contains(bad.err, "Error parsing global options: ")) << bad.err;
}

TEST(EngineProgram, InputWithoutOutput)
{
    // The tests that use this cache key ask for the same song, two audio tracks and one second, so
    // they can share one generated file.
    const std::string song = test::cached_song("entry_song", test::ktv_song(2, 1.0));
    ASSERT_FALSE(song.empty());
    test::TempDir dir;

    // The input opens, so the failure comes from the later check for an output. The absent usage
    // text tells this case from a run without arguments, which also ends with 1.
    const auto no_output = test::run_engine_program(dir.path().string(), {"-i", song});
    EXPECT_EQ(no_output.exit_code, 1);
    EXPECT_TRUE(contains(no_output.err, "At least one output file must be specified\n")) << no_output.err;
    EXPECT_FALSE(contains(no_output.err, "usage:"));

    // The first input is good and the second is not: the message must name the file that failed,
    // and the status is the plain errno value, 2 on Linux.
    const auto missing = test::run_engine_program(dir.path().string(), {"-i", song, "-i", "no_such_song.mpg"});
    EXPECT_EQ(missing.exit_code, ENOENT);
    EXPECT_TRUE(contains(missing.err, "Error opening input file no_such_song.mpg.\n")) << missing.err;
    EXPECT_TRUE(contains(missing.err, "Error opening input files: No such file or directory\n")) << missing.err;
}

// The argument vector the batch builds for a two-track song, track 1 on the
// left, PAL DVD 16:9; run detached, so nothing at all may be printed.
TEST(EngineProgram, DetachedConversionIsSilentAndComplete)
{
    const std::string song = test::cached_song("entry_song", test::ktv_song(2, 1.0));
    ASSERT_FALSE(song.empty());
    test::TempDir dir;
    const std::string output = dir.file("out.mpg");
    // amerge lines up the channels of two stereo tracks as c0 to c3, so c0 is the first track's
    // left channel and c2 the second track's left channel. The pan thus puts one channel of each
    // track on each side.
    const auto result = test::run_engine_program(
        dir.path().string(),
        {"-d", "-y", "-i", song, "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect",
         "16:9", "-filter_complex", "[0:a:0][0:a:1]amerge=inputs=2,pan=stereo|c0=c0|c1=c2[aout]", "-map", "[aout]",
         "-map", "0:v", output});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    std::error_code error;
    EXPECT_GT(std::filesystem::file_size(output, error), 100000u) << error.message();
}

// A disk that fills up during the conversion is a failed run, not a success.
TEST(EngineProgram, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::string song = test::cached_song("entry_song", test::ktv_song(2, 1.0));
    ASSERT_FALSE(song.empty());
    test::TempDir dir;
    // /dev/full can be opened like a file, but writes to it fail with "no space left on device".
    // The run therefore gets past the option phase and fails while producing output. "-y" is given
    // because the path already exists.
    const auto result = test::run_engine_program(
        dir.path().string(), {"-y", "-i", song, "-target", "pal-dvd", "-map", "0:v", "-map", "0:a:0", "/dev/full"});
    // A missing input also ends with 2, so the message is what shows that the conversion itself
    // failed.
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_TRUE(contains(result.err, "Conversion failed!\n")) << result.err;
}

TEST(EngineEntry, DecodeErrorRate)
{
    // The rate compared is errors divided by successes plus errors, and only a larger value counts
    // as exceeded. With 1 success and 2 errors it is 2/3, equal to the limit, and passes; with 0
    // and 3 it is 1 and fails. One error in 1001 attempts is about 0.001, already above a limit of
    // zero.
    const struct {
        std::uint64_t successes, errors;
        float rate;
        bool exceeded;
    } cases[] = {
        {0, 0, 2.0f / 3, false},  // nothing decoded passes
        {1, 2, 2.0f / 3, false},  // equality passes
        {0, 3, 2.0f / 3, true},
        {1000, 1, 0.0f, true},    // a zero rate fails on the first error
        {1000, 0, 0.0f, false},
        {1, 1, 0.5f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_errors_exceed_rate(c.successes, c.errors, c.rate), c.exceeded)
            << c.successes << "/" << c.errors << " at " << c.rate;
}

TEST(EngineEntry, CleanupEmptiesTheRunState)
{
    // The state is one object for the whole process. The test fills it by hand with default-made
    // entries and non-zero counters, so that a field the clean-up forgets shows up below.
    EngineState& state = engine_state();
    state.input_files.push_back(std::make_unique<InputFileState>());
    state.input_streams.push_back(std::make_unique<InputStreamState>());
    state.output_files.push_back(std::make_unique<OutputFileState>());
    state.output_streams.push_back(std::make_unique<OutputStreamState>());
    state.graph_filters.push_back(std::make_unique<FilterGraphState>());
    state.subtitle_buffer.resize(64);
    state.video_stats_path = "vstats.log";
    state.detached_mode = 1;
    state.duplicated_frames = 3;
    state.dropped_frames = 4;
    // Starts at 0 so that the 1 expected afterwards can only come from the clean-up.
    state.engine_finished = 0;

    test::LogCapture capture;
    engine_cleanup(0);

    EXPECT_TRUE(state.input_files.empty());
    EXPECT_TRUE(state.input_streams.empty());
    EXPECT_TRUE(state.output_files.empty());
    EXPECT_TRUE(state.output_streams.empty());
    EXPECT_TRUE(state.graph_filters.empty());
    EXPECT_TRUE(state.subtitle_buffer.empty());
    EXPECT_TRUE(state.video_stats_path.empty());
    EXPECT_EQ(state.detached_mode, 0);
    EXPECT_EQ(state.duplicated_frames, 0);
    EXPECT_EQ(state.dropped_frames, 0);
    EXPECT_EQ(state.engine_finished, 1);
    // The clean-up was given status 0 and no run had been set up, so it must not report a failed
    // conversion.
    EXPECT_FALSE(capture.contains("Conversion failed!")) << "no set-up was done";
}

TEST(EngineEntry, FailedRunsLeaveNothingForTheNext)
{
    test::LogCapture capture;
    // The second pass starts from whatever the first left behind, and must give the same status
    // and the same messages.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Without this the second pass could be satisfied by messages of the first.
        capture.clear();
        // Writable arrays, because argv holds pointers to non-const char. The closing null is not
        // counted in the 2 passed as the argument count.
        char program[] = "cantora-engine";
        char option[] = "-i";
        char* argv[] = {program, option, nullptr};
        EXPECT_EQ(run_engine(2, argv), -22);
        EXPECT_TRUE(capture.has(AV_LOG_FATAL, "Error splitting the argument list: "));
        EXPECT_TRUE(capture.has(AV_LOG_FATAL, "Invalid argument\n"));
        EXPECT_TRUE(engine_state().input_files.empty());
        EXPECT_EQ(engine_state().engine_finished, 1);
    }
}

// The device library is loaded by a run that may need it, never by a song's
// run, which reads a file and writes one; its devices are there when loaded.
TEST(EngineEntry, TheDeviceLibraryIsLoadedOnlyWhereWanted)
{
    const std::string song = test::cached_song("entry_song", test::ktv_song(2, 1.0));
    ASSERT_FALSE(song.empty());
    const test::TempDir dir;
    const auto loaded = [] {
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking
        // does not load it. A successful call still adds a reference, which the dlclose gives
        // back.
        void* handle = dlopen("libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    };
    // "-t" stands after the input and so limits the output to half a second. "-y" lets the second
    // run replace the file that the first one wrote.
    std::vector<std::string> conversion = {"cantora-engine", "-i", song, "-t", "0.5", "-y", dir.file("out.mpg")};
    // The run without devices must come first: loading is a matter of the whole process, and a
    // library still loaded from the other run would spoil the check that it is absent.
    set_devices_at_start(false);
    EXPECT_EQ(run_engine(static_cast<int>(conversion.size()), test::argv_of(conversion).data()), 0);
    EXPECT_FALSE(loaded());

    set_devices_at_start(true);
    // The vector from argv_of is a temporary that lives until the end of this full expression, so
    // its pointers stay valid for the whole of run_engine.
    EXPECT_EQ(run_engine(static_cast<int>(conversion.size()), test::argv_of(conversion).data()), 0);
    EXPECT_TRUE(loaded());
    ASSERT_NE(device_library(), nullptr);
    // "lavfi" is an input device of libavdevice, so libavformat can find it by name only once the
    // devices are registered.
    EXPECT_NE(av_find_input_format("lavfi"), nullptr) << "the devices are registered";
}

// A run that failed after opening an input leaves nothing the next run sees.
TEST(EngineEntry, FailedRunThenGoodRun)
{
    const std::string song = test::cached_song("entry_song", test::ktv_song(2, 1.0));
    ASSERT_FALSE(song.empty());
    test::LogCapture capture;

    std::vector<std::string> failing = {"cantora-engine", "-i", song, "-i", "no_such_song.mpg"};
    std::vector<std::string> good = {"cantora-engine", "-i", song};
    // The failing run opens the song before it meets the missing file, so there is an open input
    // to clear away. The good command line still returns -1, as it names no output; running it
    // twice shows that it leaves nothing behind either.
    const struct {
        std::vector<std::string>* args;
        int status;
    } runs[] = {{&failing, AVERROR(ENOENT)}, {&good, -1}, {&good, -1}};
    for (const auto& run : runs) {
        capture.clear();
        EXPECT_EQ(run_engine(static_cast<int>(run.args->size()), test::argv_of(*run.args).data()), run.status);
        EXPECT_TRUE(engine_state().input_files.empty());
        EXPECT_TRUE(engine_state().input_streams.empty());
        EXPECT_EQ(engine_state().engine_finished, 1);
    }
    // The capture was cleared before the last run, so this counts that run alone: one message, not
    // one per earlier run.
    EXPECT_EQ(capture.count("At least one output file must be specified\n"), 1) << capture.text();
}

TEST(EngineEntry, OpenFileGroupsStopsAtTheFirstFailure)
{
    std::vector<ArgumentGroup> groups(3);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i].definition = &kInputGroup;
        groups[i].arg = "file" + std::to_string(i) + ".mpg";
    }
    // Static, so that the lambda can reach it without a capture. It is emptied explicitly because
    // a static keeps its contents if the test is repeated in the same process.
    static std::vector<std::string> opened;
    opened.clear();
    const FileOpener opener = [](FileOptions& options, const char* name) {
        EXPECT_NE(options.group, nullptr);
        opened.push_back(name);
        // The name is recorded before the size is looked at: the first call sees 1 and succeeds,
        // the second sees 2 and fails with EIO.
        return opened.size() == 2 ? AVERROR(EIO) : 0;
    };
    test::LogCapture capture;
    EXPECT_EQ(open_file_groups(groups, "input", opener), AVERROR(EIO));
    // The third group is missing from the list: after a failure no further file is tried, and the
    // opener's own error code is returned.
    EXPECT_EQ(opened, (std::vector<std::string>{"file0.mpg", "file1.mpg"}));
    EXPECT_TRUE(capture.has(AV_LOG_DEBUG, "Opening an input file: file0.mpg.\n"));
    EXPECT_TRUE(capture.has(AV_LOG_DEBUG, "Successfully opened the file.\n"));
    EXPECT_TRUE(capture.has(AV_LOG_ERROR, "Error opening input file file1.mpg.\n"));
}

}  // namespace
}  // namespace cantora::engine
