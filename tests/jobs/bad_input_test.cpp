// Damaged and awkward songs in a batch: each row makes one bad input (or a
// bad place to write), runs it through the probe and a real batch followed by
// a good song, and checks the outcome a user should see. For every row the
// input is left exactly as it was, the process survives without a sanitizer
// report, and the batch goes on to the next song.
#include "batch_harness.h"
#include "sample_media.h"
#include "support/processes.h"
#include "support/temp_dir.h"

#include "jobs/base/narrow_text.h"
#include "platform/conversion_control.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace cantora::test {
namespace {

namespace fs = std::filesystem;

enum class Outcome {
    Rejected,         // by the probe, with its reason
    Converted,        // status 0, a valid output of the whole song
    ConvertedPartly,  // status 0, a valid output of the part that could be read
    Failed,           // the task failed with its status and message
};

// A small tmpfs mounted for one test; unmounted when it goes.
class SmallMount {
public:
    SmallMount(const std::string& folder, const std::string& options) : folder_(folder)
    {
        fs::create_directories(folder);
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallMount()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool mounted() const { return mounted_; }
    void remount_read_only()
    {
        mounted_ = mounted_
                   && ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// What a row sets up, for one test.
struct RowSetup {
    explicit RowSetup(const TempDir& dir) : dir(dir) {}
    const TempDir& dir;
    std::string input;                  // the bad song
    std::optional<std::string> after;   // what the input must hold afterwards; default: what it held before
    bool input_removed = false;         // the row removes the input itself
    std::string output_folder;          // default: a fresh folder
    std::function<void()> before;       // done when the bad song's turn comes, before the engine runs
    std::function<void()> during;       // done while the engine has the bad song open
    std::unique_ptr<SmallMount> mount;
    std::string skip;                   // why the row cannot run here
    std::optional<std::string> message;  // replaces the row's message
    std::optional<int> status;           // replaces the row's status
};

struct Row {
    const char* name;
    std::function<void(RowSetup&)> make;
    Outcome outcome;
    const char* message = "";  // in the probe's reason or the failure reason
    int status = 0;            // Failed: run_engine's status
    double min_seconds = 0;    // Converted*: the output's length
    double max_seconds = 0;
    Outcome next = Outcome::Converted;  // the good song after it
};

// ---- making songs -------------------------------------------------------------------

mksample::SampleSpec karaoke(double seconds, double offset = 0, int width = 720, int height = 576,
                             int sample_rate = 48000)
{
    mksample::SampleSpec spec = pal_dvd_song();
    spec.videos[0].width = width;
    spec.videos[0].height = height;
    for (auto& track : spec.audio)
        track.sample_rate = sample_rate;
    spec.duration_seconds = seconds;
    spec.start_offset_seconds = offset;
    return spec;
}

std::string song_bytes(const TempDir& dir, const mksample::SampleSpec& spec, const std::string& name)
{
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_song(spec, path));
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

std::string songs_folder(const TempDir& dir)
{
    fs::create_directories(dir.file("songs"));
    return dir.file("songs");
}

void write_input(RowSetup& setup, const std::string& bytes, const std::string& name = "bad.mpg")
{
    setup.input = songs_folder(setup.dir) + "/" + name;
    write_file(setup.input, bytes);
}

// Offset of the n-th (0-based) start code 00 00 01 code at or after from;
// npos when there is none.
std::size_t find_start_code(const std::string& bytes, unsigned char code, std::size_t from, int n = 0)
{
    const std::string pattern{'\0', '\0', '\1', static_cast<char>(code)};
    std::size_t at = bytes.find(pattern, from);
    for (; at != std::string::npos && n > 0; --n)
        at = bytes.find(pattern, at + 4);
    return at;
}

constexpr unsigned char kGopStart = 0xB8;
constexpr unsigned char kPictureStart = 0x00;
constexpr unsigned char kAudioPes = 0xC0;

void cut_inside_first_pack(RowSetup& setup)
{
    const std::string song = song_bytes(setup.dir, karaoke(2.0), "whole.mpg");
    // Packs of a DVD stream are 2048 bytes; the first holds the navigation.
    write_input(setup, song.substr(0, 600));
}

void cut_mid_gop(RowSetup& setup)
{
    const std::string song = song_bytes(setup.dir, karaoke(2.0), "whole.mpg");
    const std::size_t second_gop = find_start_code(song, kGopStart, 0, 1);
    ASSERT_NE(second_gop, std::string::npos);
    const std::size_t fifth_picture = find_start_code(song, kPictureStart, second_gop, 4);
    ASSERT_NE(fifth_picture, std::string::npos);
    write_input(setup, song.substr(0, fifth_picture + 100));
}

void cut_mid_audio_frame(RowSetup& setup)
{
    const std::string song = song_bytes(setup.dir, karaoke(2.0), "whole.mpg");
    const std::size_t audio = find_start_code(song, kAudioPes, song.size() * 6 / 10);
    ASSERT_NE(audio, std::string::npos);
    // Past the packet header and into the MP2 frames it carries.
    write_input(setup, song.substr(0, audio + 300));
}

void overwrite_middle(RowSetup& setup)
{
    std::string song = song_bytes(setup.dir, karaoke(2.0), "whole.mpg");
    std::mt19937 noise(20261215);
    for (std::size_t i = song.size() / 2; i < song.size() / 2 + 8192 && i < song.size(); ++i)
        song[i] = static_cast<char>(noise() & 0xff);
    write_input(setup, song);
}

// Two songs joined byte for byte, as joined VOBs are.
void joined(RowSetup& setup, const mksample::SampleSpec& first, const mksample::SampleSpec& second)
{
    write_input(setup, song_bytes(setup.dir, first, "first.mpg") + song_bytes(setup.dir, second, "second.mpg"));
}

void on_output(RowSetup& setup, const std::string& folder)
{
    write_input(setup, song_bytes(setup.dir, karaoke(1.0), "whole.mpg"));
    setup.output_folder = folder;
}

void small_disk(RowSetup& setup, bool read_only)
{
    write_input(setup, song_bytes(setup.dir, karaoke(3.0), "whole.mpg"));
    setup.output_folder = setup.dir.file("disk");
    // 128 KiB: less than a tenth of the 3 s song's VCD output.
    setup.mount = std::make_unique<SmallMount>(setup.output_folder, "size=128k,mode=0755");
    if (!setup.mount->mounted()) {
        if (read_only && ::geteuid() != 0) {
            ::chmod(setup.output_folder.c_str(), 0555);
            setup.message = "Permission denied";
            setup.status = AVERROR(EACCES);
            return;
        }
        setup.skip = "mounting a small tmpfs needs the right to mount";
        return;
    }
    if (read_only)
        setup.mount->remount_read_only();
    if (read_only && !setup.mount->mounted())
        setup.skip = "cannot remount the tmpfs read-only";
}

const std::vector<Row>& rows()
{
    static const std::vector<Row> table{
        {"EmptyFile", [](RowSetup& s) { write_input(s, ""); }, Outcome::Rejected,
         "cannot open (Invalid data found when processing input)"},
        {"TextFile",
         [](RowSetup& s) { write_input(s, "01 爱的代价 李宗盛\n02 童年 罗大佑\n", "songs.mpg"); },
         Outcome::Rejected, "cannot open (Invalid data found when processing input)"},
        {"CutInsideTheFirstPack", cut_inside_first_pack, Outcome::Rejected, "no stream information"},
        {"CutMidGop", cut_mid_gop, Outcome::ConvertedPartly, "", 0, 0.5, 1.6},
        {"CutMidAudioFrame", cut_mid_audio_frame, Outcome::ConvertedPartly, "", 0, 0.9, 1.9},
        {"BytesOverwrittenInTheMiddle", overwrite_middle, Outcome::Converted, "", 0, 1.6, 2.2},
        {"VideoSizeChangesMidFile",
         [](RowSetup& s) { joined(s, karaoke(1.0), karaoke(1.0, 1.0, 352, 288)); }, Outcome::Converted, "", 0, 1.8,
         2.2},
        {"AudioRateChangesMidFile",
         [](RowSetup& s) { joined(s, karaoke(1.0), karaoke(1.0, 1.0, 720, 576, 44100)); }, Outcome::Converted, "", 0,
         1.8, 2.2},
        {"TimestampsJumpBackwards", [](RowSetup& s) { joined(s, karaoke(1.0), karaoke(1.0)); }, Outcome::Converted,
         "", 0, 1.8, 2.2},
        {"TimestampsJumpForwards", [](RowSetup& s) { joined(s, karaoke(1.0), karaoke(1.0, 30.0)); },
         Outcome::Converted, "", 0, 1.8, 2.2},
        {"FileGrowsWhileConverted",
         [](RowSetup& s) {
             write_input(s, song_bytes(s.dir, karaoke(3.0), "whole.mpg"));
             const std::string more = song_bytes(s.dir, karaoke(1.0, 3.0), "more.mpg");
             s.after = read_file(s.input) + more;
             s.during = [path = s.input, more] { std::ofstream(path, std::ios::binary | std::ios::app) << more; };
         },
         Outcome::Converted, "", 0, 2.8, 4.2},
        {"FileDisappearsWhileConverted",
         [](RowSetup& s) {
             write_input(s, song_bytes(s.dir, karaoke(3.0), "whole.mpg"));
             s.input_removed = true;
             s.during = [path = s.input] { fs::remove(path); };
         },
         Outcome::Converted, "", 0, 2.8, 3.2},
        {"FileDisappearsBeforeItsTurn",
         [](RowSetup& s) {
             write_input(s, song_bytes(s.dir, karaoke(1.0), "whole.mpg"));
             s.input_removed = true;
             s.before = [path = s.input] { fs::remove(path); };
         },
         Outcome::Failed, "Error opening input files: No such file or directory", AVERROR(ENOENT)},
        // Start makes a missing folder (when the user agrees); one that goes
        // away during the batch, as an unplugged disk does, fails the songs.
        {"OutputFolderGoesAway",
         [](RowSetup& s) {
             on_output(s, s.dir.file("usb/out"));
             fs::create_directories(s.output_folder);
             s.before = [folder = s.dir.file("usb")] { fs::remove_all(folder); };
         },
         // The batch makes each song's file before its engine starts.
         Outcome::Failed, "cannot write into the output folder", 0, 0, 0, Outcome::Failed},
        {"UnwritableOutputFolder", [](RowSetup& s) { small_disk(s, true); }, Outcome::Failed,
         "Read-only file system", 0, 0, 0, Outcome::Failed},
        {"FullDisk", [](RowSetup& s) { small_disk(s, false); }, Outcome::Failed, "No space left on device", 0, 0, 0,
         Outcome::Failed},
    };
    return table;
}

// Waits until a descriptor of this process refers to path: the engine has
// opened the input.
// Test names in listings: the row's name, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class BadInput : public ::testing::TestWithParam<Row> {};

std::string describe(const jobs::TaskOutcome& outcome)
{
    return "status " + std::to_string(outcome.engine_status) + ", reason '" + outcome.failure_reason.toStdString()
           + "'\nlog:\n" + outcome.engine_log.toStdString();
}

void expect_outcome(const Row& row, Outcome expected, const jobs::ConversionTask& task,
                    const jobs::TaskOutcome& outcome, const std::string& output, bool is_next)
{
    SCOPED_TRACE(std::string(is_next ? "the next song: " : "the bad song: ") + describe(outcome));
    if (expected == Outcome::Failed) {
        EXPECT_EQ(task.status, jobs::TaskStatus::Failed);
        EXPECT_FALSE(outcome.succeeded()) << "a failed song must not look converted";
        if (!is_next) {
            if (row.status != 0) {
                EXPECT_EQ(outcome.engine_status, row.status);
            }
            EXPECT_NE(outcome.failure_reason.toStdString().find(row.message), std::string::npos)
                << "the reason should say: " << row.message;
        }
        return;
    }
    EXPECT_EQ(task.status, jobs::TaskStatus::Done);
    EXPECT_EQ(outcome.engine_status, 0);
    if (is_next) {
        EXPECT_TRUE(valid_disc_output(output, 20));
        return;
    }
    EXPECT_TRUE(valid_disc_output(output, 1));
    const DecodedOutput decoded = decode_output(output);
    ::testing::Test::RecordProperty("output_seconds", std::to_string(decoded.video_seconds));
    EXPECT_GE(decoded.video_seconds, row.min_seconds);
    EXPECT_LE(decoded.video_seconds, row.max_seconds);
}

TEST_P(BadInput, EndsAsExpectedLeavesTheInputAloneAndTheBatchGoesOn)
{
    Row row = GetParam();
    TempDir dir;
    RowSetup setup(dir);
    row.make(setup);
    if (::testing::Test::HasFatalFailure())
        return;
    if (!setup.skip.empty())
        GTEST_SKIP() << setup.skip;
    if (setup.message)
        row.message = setup.message->c_str();
    if (setup.status)
        row.status = *setup.status;
    const std::string before = read_file(setup.input);
    const std::string expected_after = setup.after.value_or(before);

    const std::string next = songs_folder(dir) + "/next.mpg";
    mksample::SampleSpec next_song = karaoke(1.0);
    ASSERT_TRUE(write_song(next_song, next));

    jobs::ConversionSettings settings;  // PAL, VCD, 4:3, track 1 left
    if (setup.output_folder.empty()) {
        setup.output_folder = dir.file("out");
        fs::create_directories(setup.output_folder);
    }
    settings.output_folder = jobs::from_narrow(setup.output_folder + "/");

    // A row that acts while the song is converted holds the run paused from
    // its start, acts once the engine has the input open, then lets it go on:
    // so the act always falls between opening and the end, however fast the
    // machine.
    std::atomic<bool> acted{false};
    std::thread actor;
    BatchHooks hooks;
    hooks.started = [&](std::size_t position) {
        if (position == 0 && setup.before)
            setup.before();
        if (position != 0 || !setup.during)
            return;
        platform::ConversionControl& control = platform::conversion_control();
        control.run_state.store(platform::RunState::Paused);
        actor = std::thread([&setup, &acted, &control] {
            if (test::wait_until_a_child_opens(setup.input)) {
                setup.during();
                acted = true;
            }
            control.run_state.store(platform::RunState::Running);
        });
    };
    const BatchRun run = run_batch_in_process({setup.input, next}, settings, hooks);
    if (actor.joinable())
        actor.join();
    ASSERT_TRUE(run.ended) << "the batch did not end";
    ASSERT_EQ(run.probes.size(), 2u);

    // Whatever happened, the input is as it was (or as the row itself made it).
    if (setup.input_removed) {
        EXPECT_FALSE(fs::exists(setup.input)) << "something wrote the removed input again";
    } else {
        EXPECT_TRUE(read_file(setup.input) == expected_after) << "the input was changed";
    }
    if (setup.during) {
        EXPECT_TRUE(acted) << "the engine never had the input open";
    }

    const std::string next_output = setup.output_folder + "/next.mpg";
    if (row.outcome == Outcome::Rejected) {
        EXPECT_FALSE(run.probes[0].accepted());
        EXPECT_NE(run.probes[0].reason().toStdString().find(row.message), std::string::npos)
            << "the reason was: " << run.probes[0].reason().toStdString();
        ASSERT_EQ(run.tasks.size(), 1u);
        expect_outcome(row, row.next, run.tasks[0], run.outcomes[0], next_output, true);
        return;
    }
    ASSERT_TRUE(run.probes[0].accepted()) << run.probes[0].reason().toStdString();
    ASSERT_EQ(run.tasks.size(), 2u);
    expect_outcome(row, row.outcome, run.tasks[0], run.outcomes[0], setup.output_folder + "/bad.mpg", false);
    expect_outcome(row, row.next, run.tasks[1], run.outcomes[1], next_output, true);
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cantora::test
