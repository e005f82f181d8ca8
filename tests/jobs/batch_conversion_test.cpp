// cantora-batch converting, run as the program: the summary and exit status
// for a mix of good, rejected and failing songs, and Ctrl+C as Stop.
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace cantora::jobs {
namespace {

using test::TempDir;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built cantora-batch in folder; while it runs, watch is called
// with the child's pid and what it has printed so far, every few ms.
ProgramRun run_batch(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                     const std::function<void(pid_t, const std::string&)>& watch = {})
{
    const std::string program = std::string(CANTORA_BINARY_DIR) + "/cantora-batch";
    const std::string out_path = (folder / ".stdout").string();
    const std::string err_path = (folder / ".stderr").string();
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    ProgramRun run;
    const pid_t child = fork();
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(folder.c_str()) != 0)
            _exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wait_status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &wait_status, WNOHANG);
        if (done == child || done < 0)
            break;
        if (watch)
            watch(child, test::read_file(out_path));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    run.out = test::read_file(out_path);
    run.err = test::read_file(err_path);
    return run;
}

mksample::SampleSpec short_song()
{
    mksample::SampleSpec spec = test::mpeg1_vcd_song();
    spec.format = "mpeg";
    return spec;
}

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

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
    EXPECT_TRUE(contains(run.out, "[1/3] song1.mpg: converted\n"));
    EXPECT_TRUE(contains(run.out, "[2/3] song2.mpg: converted\n"));
    EXPECT_TRUE(contains(run.out, "[3/3] song3.mpg: failed: "));
    EXPECT_TRUE(contains(run.out, "Converted 2 of 4 songs in "));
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
    EXPECT_TRUE(contains(good.out, "Converted 2 of 2 songs in ")) << good.out;
    EXPECT_GT(std::filesystem::file_size(dir.file("out/song3.mpg")), 0u);
}

TEST(BatchConversion, InterruptStopsAfterTheCurrentSong)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    std::vector<std::string> arguments{"--type", "dvd", "--output", "out"};
    mksample::SampleSpec song = test::pal_dvd_song();
    song.duration_seconds = 2.0;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "song" + std::to_string(i) + ".mpg";
        ASSERT_TRUE(test::write_song(song, dir.file(name)));
        arguments.push_back(name);
    }

    bool interrupted = false;
    const ProgramRun run = run_batch(arguments, dir.path(), [&](pid_t child, const std::string& out) {
        if (!interrupted && contains(out, "[1/3] song1.mpg: converting")) {
            ::kill(child, SIGINT);
            interrupted = true;
        }
    });
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "Stopping: the current song finishes a shorter file"));
    EXPECT_TRUE(contains(run.out, "[1/3] song1.mpg: converted\n"));
    EXPECT_TRUE(contains(run.out, "Not converted (stopped) (2):\n"));
    EXPECT_TRUE(contains(run.out, "Converted 1 of 3 songs"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("out/song1.mpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/song3.mpg")));
}

}  // namespace
}  // namespace cantora::jobs
