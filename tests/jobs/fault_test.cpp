// Real faults driven through the real programs: a disk that fails or a file
// that shrinks under a converting song, Ctrl+C at each moment, a closed
// output, links planted at the names a batch writes, two batches into one
// folder, a FIFO among the songs, a song's process that stops answering, a
// name at the length limit, a report file that is a song, a song list on a
// pipe, and the window's Stop and Start again. Whatever happens, a song's own
// name holds a whole song or what it held before, and nothing is left
// behind: no temporary file, no empty file, no song process.
//
// Songs that must still be converting when the test acts are slowed by the
// read-fault shim (read_fault_shim.c), never by sleeping.
#include "batch_harness.h"
#include "batch_program.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include "jobs/batch/batch_runner.h"
#include "jobs/tasks/task_list.h"

#include <gtest/gtest.h>

#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cantora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a broken build waits this long: the batch is then killed, so a test
// fails instead of hanging.
constexpr std::chrono::seconds kGiveUp{120};
constexpr char kEarlierBytes[] = "the song as an earlier batch wrote it";

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

// ---- The read-fault shim ---------------------------------------------------

struct ReadFault {
    std::string prefix;         // the files whose (canonical) path begins with it
    int delay_ms = 0;           // before each read, once the file has been read whole
    long long fail_after = -1;  // reads at or past this offset fail with EIO
};

// A slow disk under the files in folder: a small song there converts in a
// few seconds instead of a moment.
constexpr int kSlowReadMs = 40;
ReadFault slow_reads_under(const std::string& folder)
{
    return {fs::canonical(folder).string() + "/", kSlowReadMs, -1};
}

// The entries that put the shim in front of cantora-batch and its songs.
std::vector<std::string> fault_environment(const ReadFault& fault)
{
    // A sanitizer's runtime wants to come first; the shim only calls the
    // kernel, so it may stand in front.
    std::string sanitizer = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"); given && *given)
        sanitizer = std::string(given) + ":" + sanitizer;
    std::vector<std::string> environment{
        "LD_PRELOAD=" + std::string(CANTORA_BINARY_DIR) + "/libcantora_test_read_fault.so",
        "ASAN_OPTIONS=" + sanitizer, "CANTORA_TEST_FAULT_PATH=" + fault.prefix};
    if (fault.delay_ms > 0)
        environment.push_back("CANTORA_TEST_READ_DELAY_MS=" + std::to_string(fault.delay_ms));
    if (fault.fail_after >= 0)
        environment.push_back("CANTORA_TEST_FAIL_AFTER=" + std::to_string(fault.fail_after));
    return environment;
}

// ---- Processes -------------------------------------------------------------

// The engine processes whose command line names the test's folder: the
// songs of its batches, wherever they were reparented.
std::vector<pid_t> engines_of(const TempDir& dir)
{
    const std::string folder = dir.path().filename().string();
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string command = command_line(pid);
        if (contains(command, "cantora-engine") && contains(command, folder))
            found.push_back(pid);
    }
    return found;
}

// A batch that has not ended in time goes, with its songs.
void kill_batch_and_songs(pid_t batch)
{
    for (const pid_t song : child_processes(batch))
        ::kill(song, SIGKILL);
    ::kill(batch, SIGKILL);
}

using Watch = std::function<void(pid_t batch, const std::string& out)>;

// cantora-batch run in folder as run_program runs it, killed when it has not
// ended after kGiveUp.
ProgramRun watched_batch(const std::vector<std::string>& arguments, const fs::path& folder,
                         const std::vector<std::string>& environment = {}, const Watch& watch = {})
{
    const auto deadline = Clock::now() + kGiveUp;
    bool given_up = false;
    ProgramRun run = run_program(
        batch_program_path(), arguments, folder,
        [&](pid_t child, const std::string& out) {
            if (watch)
                watch(child, out);
            if (!given_up && Clock::now() > deadline) {
                kill_batch_and_songs(child);
                given_up = true;
            }
        },
        environment);
    EXPECT_FALSE(given_up) << "cantora-batch had not ended after " << kGiveUp.count() << " s";
    return run;
}

// This process's environment with each "NAME=VALUE" of entries in place of NAME's.
std::vector<std::string> environment_with(const std::vector<std::string>& entries)
{
    std::vector<std::string> variables = entries;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view inherited(*variable);
        const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
        bool replaced = false;
        for (const std::string& entry : entries)
            replaced = replaced || std::string_view(entry).substr(0, entry.find('=') + 1) == name;
        if (!replaced)
            variables.emplace_back(inherited);
    }
    return variables;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// cantora-batch with its standard output a pipe that this test reads and may
// close, as "cantora-batch ... | head -1" does; standard error into a file.
class PipedBatch {
public:
    PipedBatch(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const fs::path& folder)
        : errors_((folder / ".stderr").string())
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        read_end_ = ends[0];
        std::vector<std::string> strings{batch_program_path()};
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<std::string> variables = environment_with(environment);
        const std::vector<char*> argv = pointers_to(strings);
        const std::vector<char*> envp = pointers_to(variables);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0644);
        ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
    }
    ~PipedBatch()
    {
        if (pid_ > 0) {
            kill_batch_and_songs(pid_);
            ::waitpid(pid_, nullptr, 0);
        }
        close_output();
    }
    PipedBatch(const PipedBatch&) = delete;
    PipedBatch& operator=(const PipedBatch&) = delete;

    bool started() const { return pid_ > 0; }
    std::string errors() const { return read_file(errors_); }

    // The next line of its standard output ("" at its end or after kGiveUp).
    std::string read_line()
    {
        const auto deadline = Clock::now() + kGiveUp;
        std::string line;
        while (read_end_ >= 0 && Clock::now() < deadline) {
            pollfd ready{read_end_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char c = 0;
            if (::read(read_end_, &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        return line;
    }

    // Nobody reads its standard output any more.
    void close_output()
    {
        if (read_end_ >= 0)
            ::close(read_end_);
        read_end_ = -1;
    }

    // Its exit status (-1 when a signal ended it); nullopt when it had to be
    // killed after kGiveUp.
    std::optional<int> wait()
    {
        const auto deadline = Clock::now() + kGiveUp;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() > deadline)
                return std::nullopt;  // the destructor kills it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    std::string errors_;
    int read_end_ = -1;
    pid_t pid_ = -1;
};

// ---- Songs and what a batch leaves -----------------------------------------

// A small song (352×288 MPEG-2, two tracks) of seconds at path.
::testing::AssertionResult write_small_song(const std::string& path, double seconds)
{
    return write_song(small_two_track_song(seconds), path);
}

// songs/song1.mpg, song2.mpg and song3.mpg in dir, 6 s each, added to arguments.
::testing::AssertionResult write_three_songs(const TempDir& dir, std::vector<std::string>& arguments)
{
    fs::create_directories(dir.file("songs"));
    const ::testing::AssertionResult written = write_small_song(dir.file("songs/song1.mpg"), 6);
    if (!written)
        return written;
    fs::copy_file(dir.file("songs/song1.mpg"), dir.file("songs/song2.mpg"));
    fs::copy_file(dir.file("songs/song1.mpg"), dir.file("songs/song3.mpg"));
    for (const char* name : {"songs/song1.mpg", "songs/song2.mpg", "songs/song3.mpg"})
        arguments.push_back(name);
    return written;
}

// count temporary outputs in out, each past its first pictures.
bool songs_written(const std::string& out, std::size_t count)
{
    const std::vector<std::string> temporaries = temporary_outputs(out);
    std::size_t written = 0;
    for (const std::string& path : temporaries) {
        std::error_code error;
        written += fs::file_size(path, error) >= 64 * 1024 && !error;
    }
    return written >= count;
}

// A watch that gives Ctrl+C once count songs are past their first pictures.
Watch interrupt_once_written(const std::string& out, std::size_t count = 1)
{
    return [out, count, given = false](pid_t batch, const std::string&) mutable {
        if (!given && songs_written(out, count))
            given = ::kill(batch, SIGINT) == 0;
    };
}

bool is_link(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

// What no fault may leave: a temporary file or an empty file in out, or a
// song's process still running.
void expect_nothing_left(const TempDir& dir, const std::string& out)
{
    EXPECT_EQ(temporary_outputs(out), std::vector<std::string>{});
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(out, ignored))
        EXPECT_TRUE(!fs::is_regular_file(entry.symlink_status()) || entry.file_size() > 0)
            << entry.path() << " is empty";
    EXPECT_EQ(engines_of(dir), std::vector<pid_t>{}) << "song processes outlived their batch";
}

// The number that follows words in text.
std::optional<double> number_after(const std::string& text, const std::string& words)
{
    const std::size_t at = text.find(words);
    if (at == std::string::npos)
        return std::nullopt;
    const char* start = text.c_str() + at + words.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    return end == start ? std::nullopt : std::optional(value);
}

// The line of text that holds fragment ("" when none does).
std::string line_with(const std::string& text, const std::string& fragment)
{
    const std::size_t at = text.find(fragment);
    if (at == std::string::npos)
        return {};
    const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// A whole song of about seconds, as the batch writes it for a VCD.
::testing::AssertionResult whole_song(const std::string& path, double seconds)
{
    if (is_link(path))
        return ::testing::AssertionFailure() << path << " is a link";
    return valid_disc_output(path, static_cast<int>(seconds * 25) - 5);
}

// A shorter file worth keeping: at least one whole picture.
::testing::AssertionResult holds_pictures(const std::string& path)
{
    if (is_link(path))
        return ::testing::AssertionFailure() << path << " is a link";
    return valid_disc_output(path, 1);
}

// ---- The input fails under a converting song -------------------------------

enum class InputFault { ReadError, Shrinks };

struct InputFaultCase {
    const char* name;
    InputFault fault;
    const char* reason;  // the words after "read only to X s"
};

void PrintTo(const InputFaultCase& row, std::ostream* out) { *out << row.name; }

class InputFaultTest : public ::testing::TestWithParam<InputFaultCase> {};

TEST_P(InputFaultTest, FailsTheSongAndKeepsTheEarlierFileOfItsName)
{
    const InputFaultCase& row = GetParam();
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    write_file(out + "/song.mpg", kEarlierBytes);
    const std::string song = dir.file("song.mpg");
    ASSERT_TRUE(write_small_song(song, 6));
    const auto size = static_cast<long long>(fs::file_size(song));

    ReadFault fault{fs::canonical(song).string()};
    if (row.fault == InputFault::ReadError)
        fault.fail_after = size / 2;
    else
        fault.delay_ms = kSlowReadMs;
    bool truncated = false;
    const auto truncate_once_converting = [&](pid_t, const std::string& said) {
        if (row.fault == InputFault::Shrinks && !truncated && contains(said, "[1/1] song.mpg: ")
            && contains(said, "% (batch")) {
            fs::resize_file(song, static_cast<std::uintmax_t>(size / 2));
            truncated = true;
        }
    };
    const ProgramRun run =
        watched_batch({"--output", "out", "song.mpg"}, dir.path(), fault_environment(fault), truncate_once_converting);
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    if (row.fault == InputFault::Shrinks) {
        ASSERT_TRUE(truncated);
    }

    EXPECT_EQ(run.status, 1);
    const std::string failed = "[1/1] song.mpg: failed: the song could be read only to ";
    EXPECT_TRUE(contains(run.out, failed));
    const std::optional<double> read_to = number_after(run.out, failed);
    ASSERT_TRUE(read_to);
    EXPECT_GT(*read_to, 0.0);
    EXPECT_LT(*read_to, 6.0);
    EXPECT_TRUE(line_with(run.out, failed).ends_with(row.reason)) << line_with(run.out, failed);
    EXPECT_TRUE(contains(run.out, "Converted 0 of 1 song (0 cut short, 1 failed)"));
    EXPECT_EQ(read_file(out + "/song.mpg"), kEarlierBytes);
    EXPECT_FALSE(fs::exists(out + "/song (cut short).mpg"));
    expect_nothing_left(dir, out);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InputFaultTest,
    ::testing::Values(InputFaultCase{"ReadErrorHalfWay", InputFault::ReadError, "song.mpg: Input/output error"},
                      InputFaultCase{"TruncatedToHalfWhileConverting", InputFault::Shrinks,
                                     " s: the file became shorter while it converted"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ctrl+C ----------------------------------------------------------------

struct StopCase {
    const char* name;
    bool mid_song;   // the songs are past their first pictures; else both have just been given their files
    int interrupts;  // Ctrl+C given, one after the batch has said it stops
};

void PrintTo(const StopCase& row, std::ostream* out) { *out << row.name; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

// Two songs converting side by side and a third waiting.
TEST_P(StopTest, KeepsOnlyCutShortFilesBesideTheSongsNames)
{
    const StopCase& row = GetParam();
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    write_file(out + "/song1.mpg", kEarlierBytes);
    std::vector<std::string> arguments{"--jobs", "2", "--output", "out"};
    ASSERT_TRUE(write_three_songs(dir, arguments));

    int given = 0;
    const auto interrupt = [&](pid_t batch, const std::string& said) {
        const bool due = given == 0 ? (row.mid_song ? songs_written(out, 2) : temporary_outputs(out).size() == 2)
                                    : given < row.interrupts && contains(said, "Stopping: ");
        if (due && ::kill(batch, SIGINT) == 0)
            ++given;
    };
    const ProgramRun run =
        watched_batch(arguments, dir.path(), fault_environment(slow_reads_under(dir.file("songs"))), interrupt);
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_EQ(given, row.interrupts);

    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out, "Stopping: the running songs finish shorter files"));
    EXPECT_EQ(read_file(out + "/song1.mpg"), kEarlierBytes);
    EXPECT_FALSE(fs::exists(out + "/song2.mpg"));
    EXPECT_FALSE(fs::exists(out + "/song3.mpg"));
    EXPECT_FALSE(fs::exists(out + "/song3 (cut short).mpg"));
    EXPECT_FALSE(contains(run.out, ": failed: ")) << "a Stop fails no song";
    EXPECT_TRUE(contains(run.out, "Not converted (stopped) "));
    // Listed without a reason: not reached, or stopped before anything whole.
    const auto not_converted = [&](const std::string& name) {
        return contains(run.out, "\n  " + dir.file("songs/" + name + ".mpg") + "\n");
    };
    EXPECT_TRUE(not_converted("song3"));
    int cut_short = 0;
    for (const char* name : {"song1", "song2"}) {
        const std::string kept = out + "/" + name + " (cut short).mpg";
        if (!row.mid_song && !fs::exists(kept)) {
            EXPECT_TRUE(not_converted(name)) << name;
            continue;
        }
        ++cut_short;
        EXPECT_TRUE(holds_pictures(kept));
        EXPECT_TRUE(contains(run.out, "] " + std::string(name) + ".mpg: stopped after "));
        EXPECT_TRUE(contains(run.out, " of 6.0 s, kept as " + kept + "\n"));
    }
    if (row.mid_song) {
        EXPECT_EQ(cut_short, 2);
    }
    EXPECT_TRUE(contains(run.out, "Converted 0 of 3 songs (" + std::to_string(cut_short) + " cut short, 0 failed)"));
    expect_nothing_left(dir, out);
}

INSTANTIATE_TEST_SUITE_P(Faults, StopTest,
                         ::testing::Values(StopCase{"AtOnce", false, 1}, StopCase{"MidSong", true, 1},
                                           StopCase{"MidSongTwice", true, 2}, StopCase{"MidSongThreeTimes", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reader of the output goes -----------------------------------------

TEST(Faults, AClosedOutputStopsTheBatchLikeCtrlC)
{
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    std::vector<std::string> arguments{"--jobs", "2", "--output", "out"};
    ASSERT_TRUE(write_three_songs(dir, arguments));

    std::optional<int> status;
    std::string errors;
    {
        PipedBatch piped(arguments, fault_environment(slow_reads_under(dir.file("songs"))), dir.path());
        ASSERT_TRUE(piped.started());
        EXPECT_EQ(piped.read_line(), "[1/3] song1.mpg: converting");
        const auto deadline = Clock::now() + kGiveUp;
        while (!songs_written(out, 2) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        piped.close_output();
        status = piped.wait();
        errors = piped.errors();
    }
    SCOPED_TRACE("stderr:\n" + errors);
    ASSERT_TRUE(status) << "cantora-batch had not ended after " << kGiveUp.count() << " s";
    EXPECT_EQ(*status, 1);
    for (const char* name : {"song1", "song2"}) {
        EXPECT_TRUE(holds_pictures(out + "/" + name + " (cut short).mpg")) << name;
        EXPECT_FALSE(fs::exists(out + "/" + name + ".mpg")) << name;
    }
    EXPECT_FALSE(fs::exists(out + "/song3.mpg"));
    EXPECT_FALSE(fs::exists(out + "/song3 (cut short).mpg"));
    expect_nothing_left(dir, out);
}

// ---- Links at the names a batch writes -------------------------------------

TEST(Faults, LinksPlantedAtTheSongsNamesLeadNowhere)
{
    struct Planted {
        const char* name;    // in the output folder
        const char* victim;  // what the link points to
        bool song_replaces_it;
    };
    const Planted planted[] = {
        {"song.mpg", "final.txt", true},
        {"song (cut short).mpg", "cut-short.txt", false},
        {"song.mpg.part", "part.txt", false},  // where a song was written while it converted
    };
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    fs::create_directories(dir.file("songs"));
    fs::create_directories(dir.file("victims"));
    const std::string song = dir.file("songs/song.mpg");
    ASSERT_TRUE(write_small_song(song, 4));
    for (const Planted& link : planted) {
        write_file(dir.file(std::string("victims/") + link.victim), kEarlierBytes);
        fs::create_symlink(dir.file(std::string("victims/") + link.victim), out + "/" + link.name);
    }
    const auto expect_victims_untouched = [&](bool song_converted) {
        for (const Planted& link : planted) {
            SCOPED_TRACE(link.name);
            EXPECT_EQ(read_file(dir.file(std::string("victims/") + link.victim)), kEarlierBytes);
            if (!(song_converted && link.song_replaces_it)) {
                std::error_code no_link;
                EXPECT_EQ(fs::read_symlink(out + "/" + link.name, no_link).string(),
                          dir.file(std::string("victims/") + link.victim));
            }
        }
    };

    // A Stop keeps the shorter file under the next free cut-short name.
    const ProgramRun stopped = watched_batch({"--output", "out", song}, dir.path(),
                                             fault_environment(slow_reads_under(dir.file("songs"))),
                                             interrupt_once_written(out));
    {
        SCOPED_TRACE("stdout:\n" + stopped.out + "\nstderr:\n" + stopped.err);
        EXPECT_EQ(stopped.status, 1);
        EXPECT_TRUE(contains(stopped.out, "kept as " + out + "/song (cut short 2).mpg\n"));
        EXPECT_TRUE(holds_pictures(out + "/song (cut short 2).mpg"));
        expect_victims_untouched(false);
        expect_nothing_left(dir, out);
    }

    // The whole song replaces the link at its name, not what it points to.
    const ProgramRun converted = watched_batch({"--output", "out", song}, dir.path());
    SCOPED_TRACE("stdout:\n" + converted.out + "\nstderr:\n" + converted.err);
    EXPECT_EQ(converted.status, 0);
    EXPECT_TRUE(whole_song(out + "/song.mpg", 4));
    expect_victims_untouched(true);
    expect_nothing_left(dir, out);
}

// ---- Two batches, one folder -----------------------------------------------

TEST(Faults, TwoBatchesWritingOneNameLeaveOneWholeSong)
{
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    const double seconds[] = {2, 3};
    for (int i = 0; i < 2; ++i) {
        fs::create_directories(dir.file("batch" + std::to_string(i)));
        ASSERT_TRUE(write_small_song(dir.file("batch" + std::to_string(i) + "/song.mpg"), seconds[i]));
    }
    // Both slowed, so that each is still writing while the other starts.
    const auto run = [&](int i) {
        const std::string folder = dir.file("batch" + std::to_string(i));
        return watched_batch({"--output", "../out", "song.mpg"}, folder, fault_environment(slow_reads_under(folder)));
    };
    ProgramRun first;
    std::thread other([&] { first = run(0); });
    const ProgramRun second = run(1);
    other.join();

    EXPECT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"song.mpg"});
    const DecodedOutput song = decode_output(out + "/song.mpg");
    EXPECT_TRUE(whole_song(out + "/song.mpg", 2));
    // One batch's song whole, not a mix of both.
    EXPECT_TRUE(std::abs(song.video_seconds - 2) < 0.2 || std::abs(song.video_seconds - 3) < 0.2)
        << song.video_seconds << " s";
    expect_nothing_left(dir, out);
}

// ---- Files that are no songs -----------------------------------------------

TEST(Faults, AFifoAmongTheSongsIsRefusedAndTheOthersConvert)
{
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    ASSERT_TRUE(write_small_song(dir.file("before.mpg"), 2));
    ASSERT_TRUE(write_small_song(dir.file("after.mpg"), 2));
    // No one ever writes into it: opening it to read would wait for ever.
    ASSERT_EQ(::mkfifo(dir.file("fifo.mpg").c_str(), 0600), 0);

    const ProgramRun run = watched_batch({"--output", "out", "before.mpg", "fifo.mpg", "after.mpg"}, dir.path());
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "fifo.mpg: not a regular file"));
    EXPECT_TRUE(contains(run.out, "Not added (1):\n  fifo.mpg: not a regular file\n"));
    EXPECT_TRUE(contains(run.out, "Converted 2 of 3 songs (0 cut short, 0 failed)"));
    EXPECT_TRUE(whole_song(out + "/before.mpg", 2));
    EXPECT_TRUE(whole_song(out + "/after.mpg", 2));
    EXPECT_FALSE(fs::exists(out + "/fifo.mpg"));
    expect_nothing_left(dir, out);
}

// ---- A song's process that stops answering ---------------------------------

TEST(Faults, AStoppedSongProcessIsEndedAfterTheStallTimeout)
{
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    fs::create_directories(dir.file("songs"));
    ASSERT_TRUE(write_small_song(dir.file("songs/stuck.mpg"), 4));
    ASSERT_TRUE(write_small_song(dir.file("next.mpg"), 2));

    pid_t stopped = -1;
    const auto stop_the_song = [&](pid_t batch, const std::string& said) {
        if (stopped > 0 || !contains(said, "[1/2] stuck.mpg: ") || !contains(said, "% (batch"))
            return;
        for (const pid_t song : child_processes(batch))
            if (contains(command_line(song), "stuck.mpg") && ::kill(song, SIGSTOP) == 0)
                stopped = song;
    };
    const ProgramRun run =
        watched_batch({"--stall-timeout", "3", "--jobs", "1", "--output", "out", "songs/stuck.mpg", "next.mpg"},
                      dir.path(), fault_environment(slow_reads_under(dir.file("songs"))), stop_the_song);
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_GT(stopped, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out,
                         "[1/2] stuck.mpg: failed: no progress for 3 s (the input stopped delivering data?)\n"));
    EXPECT_TRUE(contains(run.out, "Converted 1 of 2 songs (0 cut short, 1 failed)"));
    EXPECT_FALSE(fs::exists(out + "/stuck.mpg"));
    EXPECT_TRUE(whole_song(out + "/next.mpg", 2));
    expect_nothing_left(dir, out);
    // Should the batch have left it, it must not stay stopped for ever.
    for (const pid_t left : engines_of(dir)) {
        ::kill(left, SIGKILL);
        ::kill(left, SIGCONT);
    }
}

// ---- An output folder swapped under the batch -----------------------------

// A disk pulled out leaves its empty mount point on the internal disk: what
// now has the folder's path receives no song, the batch says why and ends
// with status 1.
TEST(Faults, AnOutputFolderSwappedUnderTheBatchReceivesNoSong)
{
    TempDir dir;
    const std::string out = dir.file("out");
    const std::string away = dir.file("away");
    fs::create_directories(out);
    fs::create_directories(dir.file("songs"));
    ASSERT_TRUE(write_small_song(dir.file("songs/first.mpg"), 3));
    ASSERT_TRUE(write_small_song(dir.file("next.mpg"), 2));

    bool swapped = false;
    const auto swap_the_folder = [&](pid_t, const std::string& said) {
        if (swapped || !contains(said, "[1/2] first.mpg: ") || !contains(said, "% (batch"))
            return;
        fs::rename(out, away);
        fs::create_directory(out);
        swapped = true;
    };
    const ProgramRun run = watched_batch({"--jobs", "1", "--output", "out", "songs/first.mpg", "next.mpg"}, dir.path(),
                                         fault_environment(slow_reads_under(dir.file("songs"))), swap_the_folder);
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(line_with(run.out, "[2/2] next.mpg: failed: the output folder "),
                         "out/ is no longer the folder the batch started with (removed, renamed or unmounted?)"));
    EXPECT_TRUE(contains(run.out, "Converted 1 of 2 songs (0 cut short, 1 failed)"));
    EXPECT_TRUE(whole_song(away + "/first.mpg", 3)) << "the running song keeps to the folder the batch opened";
    EXPECT_TRUE(fs::is_empty(out));
    expect_nothing_left(dir, away);
}

// ---- A name at the length limit --------------------------------------------

bool valid_utf8(const std::string& bytes) { return QString::fromUtf8(bytes).toUtf8().toStdString() == bytes; }

TEST(Faults, ASongNamedAtTheLengthLimitConvertsAndIsCutShortUnderAValidName)
{
    // 251 bytes: "a", 82 characters of three bytes each, ".mpg".
    std::string name = "a";
    for (int i = 0; i < 82; ++i)
        name += "歌";
    name += ".mpg";
    ASSERT_EQ(name.size(), 251u);
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    fs::create_directories(dir.file("songs"));
    const std::string song = dir.file("songs/" + name);
    ASSERT_TRUE(write_small_song(song, 4));

    const ProgramRun converted = watched_batch({"--output", "out", song}, dir.path());
    ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
    ASSERT_TRUE(whole_song(out + "/" + name, 4));
    const std::string whole = read_file(out + "/" + name);

    const ProgramRun stopped = watched_batch({"--output", "out", song}, dir.path(),
                                             fault_environment(slow_reads_under(dir.file("songs"))),
                                             interrupt_once_written(out));
    SCOPED_TRACE("stdout:\n" + stopped.out + "\nstderr:\n" + stopped.err);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(read_file(out + "/" + name), whole);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().filename() != name)
            kept.push_back(entry.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    const std::string& cut = kept.front();
    EXPECT_LE(cut.size(), 255u) << cut;
    EXPECT_TRUE(valid_utf8(cut)) << cut;
    EXPECT_TRUE(cut.ends_with(" (cut short).mpg")) << cut;
    EXPECT_TRUE(name.starts_with(cut.substr(0, cut.size() - std::string(" (cut short).mpg").size()))) << cut;
    EXPECT_TRUE(holds_pictures(out + "/" + cut));
    expect_nothing_left(dir, out);
}

// ---- Where the songs come from ---------------------------------------------

struct ReportCase {
    const char* name;
    const char* setting;  // CANTORA_REPORT
};

void PrintTo(const ReportCase& row, std::ostream* out) { *out << row.name; }

class ReportIsASongTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportIsASongTest, TheSongConvertsWithoutAReportAndStaysAsItWas)
{
    TempDir dir;
    fs::create_directories(dir.file("out"));
    ASSERT_TRUE(write_small_song(dir.file("song.mpg"), 2));
    fs::create_symlink("song.mpg", dir.file("link.mpg"));
    const std::string before = read_file(dir.file("song.mpg"));

    const std::string report = std::string("CANTORA_REPORT=") + GetParam().setting;
    const ProgramRun run = watched_batch({"--output", "out", "song.mpg"}, dir.path(), {report});
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.err, "cantora-batch: The report file "));
    EXPECT_TRUE(contains(run.err, " is one of the songs; the songs convert without a report.\n"));
    EXPECT_TRUE(read_file(dir.file("song.mpg")) == before) << "the song file changed";
    EXPECT_TRUE(whole_song(dir.file("out/song.mpg"), 2));
    expect_nothing_left(dir, dir.file("out"));
}

INSTANTIATE_TEST_SUITE_P(Faults, ReportIsASongTest,
                         ::testing::Values(ReportCase{"ByItsName", "file=song.mpg"},
                                           ReportCase{"ThroughALink", "file=link.mpg:level=32"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Faults, ASongListOnStandardInputConverts)
{
    TempDir dir;
    fs::create_directories(dir.file("out"));
    for (const char* name : {"one.mpg", "two songs.mpg"})
        ASSERT_TRUE(write_small_song(dir.file(name), 2));

    PipedStandardInput list("one.mpg\ntwo songs.mpg\n");
    const ProgramRun run = watched_batch({"--output", "out", "--from", "/dev/stdin"}, dir.path());
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "Converted 2 of 2 songs (0 cut short, 0 failed)"));
    EXPECT_TRUE(whole_song(dir.file("out/one.mpg"), 2));
    EXPECT_TRUE(whole_song(dir.file("out/two songs.mpg"), 2));
    expect_nothing_left(dir, dir.file("out"));
}

// ---- The window's runner: Stop, then Start again ---------------------------

// Variables of this process set for one scope (the song processes a runner
// starts inherit them), and set back after.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::string>& entries)
    {
        for (const std::string& entry : entries) {
            const std::string name = entry.substr(0, entry.find('='));
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The worker's calls go straight through: this thread only waits, or stops.
class WaitingView final : public jobs::BatchView {
public:
    void call_on_owner_thread(const std::function<void()>& fn) override { fn(); }
    void set_buttons(const jobs::ButtonStates&) override {}
    void refresh_task_list() override {}
    void set_progress(int, int) override {}
    void batch_finished() override
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        signal_.notify_all();
    }

    bool finished()
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    bool wait_until_finished()
    {
        std::unique_lock lock(mutex_);
        const bool ended = signal_.wait_for(lock, kGiveUp, [this] { return finished_; });
        finished_ = false;
        return ended;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool finished_ = false;
};

TEST(Faults, AfterAStopTheNextStartConvertsTheSongAndRemovesItsCutShortFile)
{
    TempDir dir;
    const std::string out = dir.file("out");
    fs::create_directories(out);
    fs::create_directories(dir.file("songs"));
    write_file(out + "/song.mpg", kEarlierBytes);
    ASSERT_TRUE(write_small_song(dir.file("songs/song.mpg"), 4));
    jobs::TaskList tasks;
    NoRows rows;
    jobs::add_paths(std::vector<std::string>{dir.file("songs/song.mpg")}, tasks, rows, jobs::ProbeMessageSink{});
    ASSERT_EQ(tasks.size(), 1u);
    WaitingView view;
    NobodyAsks user;
    jobs::BatchRunner runner(tasks, view);
    jobs::ConversionSettings settings;
    const auto start = [&] {
        QString folder_text = QString::fromStdString(out + "/");
        return runner.start(settings, folder_text, user);
    };

    {
        ScopedEnvironment slow(fault_environment(slow_reads_under(dir.file("songs"))));
        ASSERT_EQ(start(), jobs::BatchRunner::StartResult::Started);
        const auto deadline = Clock::now() + kGiveUp;
        while (!songs_written(out, 1) && !view.finished() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runner.stop();
        ASSERT_TRUE(view.wait_until_finished());
        runner.join_finished_worker();
    }
    const std::string cut = out + "/song (cut short).mpg";
    EXPECT_EQ(tasks[0].status, jobs::TaskStatus::CutShort) << tasks[0].failure_reason.toStdString();
    EXPECT_EQ(tasks[0].cut_short_output.toStdString(), cut);
    EXPECT_TRUE(holds_pictures(cut));
    EXPECT_EQ(read_file(out + "/song.mpg"), kEarlierBytes);
    expect_nothing_left(dir, out);

    ASSERT_EQ(start(), jobs::BatchRunner::StartResult::Started);
    ASSERT_TRUE(view.wait_until_finished());
    runner.join_finished_worker();
    EXPECT_EQ(tasks[0].status, jobs::TaskStatus::Done) << tasks[0].failure_reason.toStdString();
    EXPECT_TRUE(whole_song(out + "/song.mpg", 4));
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_TRUE(tasks[0].cut_short_output.isEmpty());
    expect_nothing_left(dir, out);
}

}  // namespace
}  // namespace cantora::test
