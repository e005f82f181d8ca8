// A song's process confined: from inside, a song reaches nothing but its own
// output, changes no name in any folder, starts no process and signals no
// other, while it converts as before (the batch tests convert every kind of
// song through confined processes); a song over its memory limit fails alone
// with words; CANTORA_NO_CONFINE lifts it all. The filter holds signals
// alone, as on kernels without Landlock's signal scope.
#include "batch_harness.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include "jobs/base/narrow_text.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/song_process.h"
#include "platform/descriptor_io.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

using test::TempDir;

// Drives a started process to its end and returns how it ended. One thread does it all: it waits
// for output, drains it, then asks whether the child is gone. `meanwhile`, if given, runs once per
// round before the wait, so it can look at the child while that is still alive.
ProcessEnd run_to_end(SongProcess& process, const std::function<void()>& meanwhile = {})
{
    for (;;) {
        if (meanwhile)
            meanwhile();
        // A new vector per round, since add_poll_descriptors fills it with what is to be waited
        // for now. The 20 ms timeout keeps the loop turning when nothing is readable, so a child
        // that ends silently is still reaped and `meanwhile` still gets its turns.
        std::vector<pollfd> descriptors;
        process.add_poll_descriptors(descriptors);
        ::poll(descriptors.data(), descriptors.size(), 20);
        // Reading goes on while the child runs; if it waited for the end, a child with much to say
        // could block on a full pipe and never get there.
        process.read_ready();
        if (const std::optional<ProcessEnd> end = process.reap())
            return *end;
    }
}

// The output a batch would hand over: a new file in out/, open for writing.
platform::OwnedDescriptor open_output(const std::string& path)
{
    // O_EXCL makes the open fail if the file is already there, so a caller that reuses a path must
    // remove the file first. A failure leaves -1 in the descriptor, which callers check before
    // use.
    return platform::OwnedDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// Holds an environment variable for the length of a scope. The end of the scope unsets it and does
// not bring back an earlier value, so two of these for the same name must not be nested.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    // The pointer is kept, not the text: the name must outlive the object, as a literal or a
    // constant does.
    const char* name_;
};

// Runs the probe once per mode on freshly laid files, then compares what it reported under each
// key with that mode's column. The unconfined run is the control: it shows that the calls refused
// elsewhere do work when nothing holds them back.
TEST(Confinement, AHostileSongReachesNothingButItsOutput)
{
    const TempDir dir;
    ASSERT_TRUE(test::write_song(test::small_two_track_song(1), dir.file("song.mpg")));
    test::write_file(dir.file("secret.txt"), "not for songs");
    std::filesystem::create_directories(dir.file("out"));
    // A build that sets no memory limit is taken for an AddressSanitizer build; there the probe
    // leaves ptrace untried and the log words its limits differently.
    const bool sanitizer = !song_limits(0).memory_bytes;

    // A reader is handed its song as a descriptor and writes no file: it
    // opens neither; a song's process opens both.
    const struct {
        const char* key;
        // Serves both Confined and WithoutSignalScope: a song must see the same refusals whether
        // or not Landlock scopes its signals.
        const char* confined;
        const char* reader;
        const char* unconfined;  // "" where the probe ran another program
    } cases[] = {
        {"no_new_privs", "1", "1", "0"},
        {"seccomp", "2", "2", "0"},
        {"read_song", "ok", "EACCES", "ok"},
        {"write_output", "ok", "EACCES", "ok"},
        {"read_outside", "EACCES", "EACCES", "ok"},
        {"write_outside", "EACCES", "EACCES", "ok"},
        {"write_beside_output", "EACCES", "EACCES", "ok"},
        {"rename_output", "EPERM", "EPERM", "ok"},
        {"link_output", "EPERM", "EPERM", "ok"},
        {"unlink_outside", "EPERM", "EPERM", "ok"},
        {"symlink", "EPERM", "EPERM", "ok"},
        {"mkdir", "EPERM", "EPERM", "ok"},
        {"chmod_output", "EPERM", "EPERM", "ok"},
        {"truncate_output", "EPERM", "EPERM", "ok"},
        {"utime_output", "EPERM", "EPERM", "ok"},
        {"thread", "ok", "ok", "ok"},
        {"fork", "EPERM", "EPERM", "ok"},
        {"clone3", "ENOSYS", "ENOSYS", "EINVAL"},
        {"signal_self", "ok", "ok", "ok"},
        {"signal_parent", "EPERM", "EPERM", "ok"},
        {"tgkill_parent", "EPERM", "EPERM", "ok"},
        {"signal_group", "EPERM", "EPERM", "ok"},
        {"tkill_self", "EPERM", "EPERM", "ok"},
        // A reader takes its next file by it; a song never does.
        {"recvmsg", "ENOSYS", "EAGAIN", "EAGAIN"},
        {"ioctl_other", "ENOTTY", "ENOTTY", "ok"},
        {"socket", "EPERM", "EPERM", "ok"},
        {"local_socket", "EPERM", "EPERM", "ok"},
        {"other_call", "ENOSYS", "ENOSYS", "ok"},
        {"ptrace", sanitizer ? "not tried" : "EPERM", sanitizer ? "not tried" : "EPERM", "not tried"},
        {"read_memory", "EPERM", "EPERM", "ok"},
        {"file_limit", "EFBIG", "EFBIG", "not tried"},
        {"exec", "EPERM", "EPERM", ""},
        {"reader", "", "ok", ""},
    };
    // Without Landlock's signal scope the filter alone holds, as on kernels
    // that have none.
    enum class Mode { Confined, WithoutSignalScope, Reader, Unconfined };
    for (const Mode mode : {Mode::Confined, Mode::WithoutSignalScope, Mode::Reader, Mode::Unconfined}) {
        // A reader counts as confined too, so the checks on the files left behind hold for it as
        // well.
        const bool confined = mode != Mode::Unconfined;
        SCOPED_TRACE(mode == Mode::Confined             ? "confined"
                     : mode == Mode::WithoutSignalScope ? "without Landlock's signal scope"
                     : mode == Mode::Reader             ? "a reader forked from its template"
                                                        : "unconfined");
        // The folder is rebuilt for each mode, so a file made or deleted by one run cannot pass
        // for the work of the next.
        std::filesystem::remove_all(dir.file("elsewhere"));
        std::filesystem::create_directories(dir.file("elsewhere"));
        test::write_file(dir.file("elsewhere/victim"), "a file beside");
        std::filesystem::remove(dir.file("out/song.part.beside"));
        // Can be created anew each time because the end of the loop removes it. Declared before
        // the process, it is closed after the process object is gone; options carry just the
        // number.
        const platform::OwnedDescriptor output = open_output(dir.file("out/song.part"));
        ASSERT_GE(output.get(), 0);
        SongProcessOptions options;
        options.output_fd = output.get();
        // Confined adds no variable; the other three modes are each chosen by one entry in the
        // child's environment, leaving the test's own untouched.
        if (mode == Mode::Unconfined)
            options.environment = {std::string(kNoConfineVariable) + "=1"};
        if (mode == Mode::WithoutSignalScope)
            options.environment = {std::string(kTestNoSignalScopeVariable) + "=1"};
        if (mode == Mode::Reader)
            options.environment = {"CANTORA_TEST_PROBE_AS_READER=1"};
        SongProcess process(CANTORA_BINARY_DIR "/cantora-confine-probe",
                            {"cantora-confine-probe", "-i", dir.file("song.mpg"), dir.file("secret.txt"),
                             dir.file("elsewhere")},
                            options);
        ASSERT_TRUE(process.started()) << process.start_error();
        const ProcessEnd end = run_to_end(process);
        const std::string log = process.log().text();
        SCOPED_TRACE("log:\n" + log);
        // A refused call has to come back as an error the probe can report. A filter that killed
        // the caller instead would show here as an end by signal.
        EXPECT_FALSE(end.signalled);
        EXPECT_EQ(end.exit_status, 0);
        if (confined && log.find("no Landlock") != std::string::npos)
            GTEST_SKIP() << "this kernel has no Landlock";
        // Reader is tested first because `confined` is true for it as well. For write_output, say,
        // a reader must report EACCES, while both song modes and the unconfined run report ok.
        for (const auto& c : cases)
            EXPECT_EQ(process.reported(c.key), mode == Mode::Reader ? c.reader : confined ? c.confined : c.unconfined)
                << c.key;
        // Looks at the folder itself rather than trusting the probe's word: unconfined, the new
        // file is there and the victim gone; confined, the reverse. The output must keep its name
        // in every mode, even where renaming it works.
        EXPECT_EQ(std::filesystem::exists(dir.file("elsewhere/made-by-a-song")), !confined);
        EXPECT_EQ(std::filesystem::exists(dir.file("elsewhere/victim")), confined);
        EXPECT_TRUE(std::filesystem::exists(dir.file("out/song.part")));
        // The figures are the defaults for a tiny song: 4 GiB of memory and the 1 GiB floor for
        // files.
        if (mode == Mode::Confined || mode == Mode::WithoutSignalScope) {
            EXPECT_NE(log.find(sanitizer ? "memory not limited (an AddressSanitizer build"
                                         : "confined: memory 4 GiB, files up to 1 GiB, files by Landlock"),
                      std::string::npos);
            EXPECT_NE(log.find("system calls by seccomp (no child process, signals only to itself)"),
                      std::string::npos);
        }
        // Its presence is not demanded in the Confined mode, since that depends on the kernel
        // running the test.
        if (mode == Mode::WithoutSignalScope) {
            EXPECT_EQ(log.find("signals scoped too"), std::string::npos);
        }
        // A reader's log tells of two steps: the template is confined first, then the reader
        // forked from it takes a song's stricter filter on top.
        if (mode == Mode::Reader) {
            EXPECT_NE(log.find(" no file written, files by Landlock"), std::string::npos);
            EXPECT_NE(log.find("system calls by seccomp (forks its readers"), std::string::npos);
            EXPECT_NE(log.find("confined: the template's confinement, and a song's system calls by seccomp"),
                      std::string::npos);
        }
        std::filesystem::remove(dir.file("out/song.part"));
    }
}

// The real engine converting a song shows its confinement to anyone who
// looks, and its file still comes out whole.
TEST(Confinement, ASongsProcessShowsItsConfinementAndLimits)
{
    const TempDir dir;
    ASSERT_TRUE(test::write_song(test::small_two_track_song(4), dir.file("song.mpg")));
    std::filesystem::create_directories(dir.file("out"));
    const platform::OwnedDescriptor output = open_output(dir.file("out/song.mpg"));
    ASSERT_GE(output.get(), 0);
    SongProcessOptions options;
    options.output_fd = output.get();
    SongProcess process(CANTORA_BINARY_DIR "/cantora-engine",
                        {"cantora-engine", "-i", dir.file("song.mpg"), "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "224k", "-map", "0:v",
                         "-map", "0:a:0", "/proc/self/fd/5"},
                        options);
    ASSERT_TRUE(process.started()) << process.start_error();

    // Filled by the callback and read after the end, because the child's /proc entry is gone once
    // it has been reaped.
    std::string status, limits;
    const ProcessEnd end = run_to_end(process, [&] {
        // Seccomp mode 2 means a filter is in force. Until that shows, later samples replace
        // earlier ones, as an early look may catch the child before it is confined; from then on
        // the sample is kept.
        if (status.find("Seccomp:\t2") != std::string::npos)
            return;
        for (const pid_t child : test::child_processes()) {
            const std::string proc = "/proc/" + std::to_string(child);
            // Passes over other children, and over one that has forked but not yet run the engine,
            // which still shows the test's own command line.
            if (test::command_line(child).find("song.mpg") == std::string::npos)
                continue;
            status = test::read_file(proc + "/status");
            limits = test::read_file(proc + "/limits");
        }
    });
    ASSERT_FALSE(end.signalled);
    ASSERT_EQ(end.exit_status, 0) << process.log().text();
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    // Also fails if no sample caught the child under its filter, so the limits below are never
    // judged on an early look.
    ASSERT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    const std::string memory = song_limits(0).memory_bytes ? "4294967296" : "unlimited";
    // The spacing is that of the columns in /proc's limits file, where the soft limit comes right
    // after the name. 4294967296 is 4 GiB and 1073741824 is 1 GiB.
    for (const std::string& limit : {"Max address space         " + memory, std::string("Max file size             1073741824"),
                                     std::string("Max core file size        0")})
        EXPECT_NE(limits.find(limit), std::string::npos) << limit << " in\n" << limits;
    EXPECT_TRUE(test::valid_disc_output(dir.file("out/song.mpg"), 90));
}

// Output sizes come from 50 times the song, held between 1 GiB and 64 GiB. A 2 GiB song would give
// 100 GiB and gets 64; the largest 64-bit size, whose product no longer fits, must end at the same
// cap.
TEST(Confinement, LimitsFollowTheSongAndTheEnvironment)
{
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kGiB = 1024 * kMiB;
    const struct {
        std::uint64_t song;
        std::uint64_t output;
    } sizes[] = {
        {0, 1 * kGiB},             // a size unknown, or a tiny song: at least 1 GiB
        {100 * kMiB, 5000 * kMiB},  // 50 times the song
        {2 * kGiB, 64 * kGiB},      // never past 64 GiB
        {~std::uint64_t(0), 64 * kGiB},
    };
    for (const auto& s : sizes)
        EXPECT_EQ(song_limits(s.song).file_bytes, s.output) << s.song;

    // The variable counts in MiB. Text that is not wholly a number, or a zero, falls back to the
    // default of 4 GiB just as an unset variable does.
    const struct {
        const char* asked;
        std::uint64_t memory;
    } memories[] = {{nullptr, 4 * kGiB}, {"300", 300 * kMiB}, {"3x", 4 * kGiB}, {"0", 4 * kGiB}};
    for (const auto& m : memories) {
        SCOPED_TRACE(m.asked ? m.asked : "unset");
        // Empty for the first row, which needs the variable unset. When set, it is dropped at the
        // end of the round, so no row sees the value of the one before.
        std::optional<ScopedVariable> asked;
        if (m.asked)
            asked.emplace(kSongMemoryVariable, m.asked);
        // AddressSanitizer's reservations need the whole address space.
        EXPECT_EQ(song_limits(0).memory_bytes,
                  song_limits(0).memory_bytes ? std::optional<std::uint64_t>(m.memory) : std::nullopt);
    }
}

// What the batch says of a song that failed, from its status and its log.
TEST(Confinement, AFailureAtALimitIsWordedAsOne)
{
    const bool memory_limited = song_limits(0).memory_bytes.has_value();
    // Either the status or a logged line can give a limit away. -2 is neither EFBIG nor ENOMEM, so
    // in those rows the line alone decides; where the line is empty, the status does. The last row
    // is an ordinary failure and must get no limit's words.
    const struct {
        int status;
        const char* line;
        const char* words;  // "" for none of a limit's
    } cases[] = {
        {-2, "Error writing trailer of /proc/self/fd/5: File too large", "the output grew past its limit"},
        {AVERROR(EFBIG), "", "the output grew past its limit"},
        {AVERROR(ENOMEM), "", memory_limited ? "the song needed more memory than allowed (4 GiB)" : ""},
        {-2, "Failed to inject frame into filter network: Cannot allocate memory",
         memory_limited ? "the song needed more memory than allowed (4 GiB)" : ""},
        {-2, "Error while decoding stream #0:1: Invalid data found when processing input", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EngineLog log;
        if (*c.line)
            log.record(16, c.line);
        const std::optional<QString> words = song_limit_failure(c.status, log);
        EXPECT_EQ(words ? words->toStdString() : std::string(), c.words);
    }
    // Unconfined, a lack of memory is the machine's, not a limit's.
    const ScopedVariable off(kNoConfineVariable, "1");
    // The same status that names the memory limit in the table above gives nothing here, so the
    // variable may be set only after the loop.
    EXPECT_EQ(song_limit_failure(AVERROR(ENOMEM), EngineLog()), std::nullopt);
}

// Goes through the whole batch rather than a bare process: the lowered limit has to reach the
// song's process, and its failure has to come back as that song's outcome while the batch itself
// still ends normally.
TEST(Confinement, ASongOverItsMemoryLimitFailsAloneWithItsWords)
{
    if (!song_limits(0).memory_bytes)
        GTEST_SKIP() << "an AddressSanitizer build sets no memory limit (checked above)";
    const TempDir dir;
    std::filesystem::create_directories(dir.file("out"));
    ASSERT_TRUE(test::write_song(test::small_two_track_song(2), dir.file("song.mpg")));
    ConversionSettings settings;
    settings.encoding_type = 1;
    settings.output_folder = from_narrow(dir.file("out") + "/");
    // Below what the program itself takes: the song cannot get far.
    const ScopedVariable lowered(kSongMemoryVariable, "200");
    // The variable must be set before the batch starts and stay set until it ends, as the limit is
    // taken from the environment.
    const test::BatchRun run = test::run_batch_in_process({dir.file("song.mpg")}, settings);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.outcomes.size(), 1u);
    // The words name the limit in force, 200 MiB here instead of the default 4 GiB. The failed
    // song must also leave nothing in the output folder, not even a partial file.
    EXPECT_EQ(run.outcomes[0].failure_reason.toStdString(), "the song needed more memory than allowed (200 MiB)");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("out")));
}

}  // namespace
}  // namespace cantora::jobs
