// Pause, Stop and progress through ConversionControl, and repeated runs in
// one process.
#include "engine/transcode_e2e.h"

#include "engine/state/engine_state.h"
#include "engine/transcode/progress.h"
#include "platform/conversion_control.h"
#include "platform/message_target.h"
#include "platform/progress_percent.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces AddressSanitizer through __has_feature. The test sits in a nested #if because a
// preprocessor without that macro could not parse the call on the same line as defined().
#define CANTORA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC defines this macro instead. If both branches apply, the second definition is identical to
// the first, which the language allows.
#define CANTORA_ASAN 1
#endif
#ifdef CANTORA_ASAN
// Declared by hand, so no sanitizer header is needed. Under AddressSanitizer the allocator is
// replaced, and the C library's own statistics would not describe the program's heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace cantora::test {
namespace {

using Clock = std::chrono::steady_clock;
using platform::RunState;

// One report as the window saw it. The numbers are copied out of the control block at the moment
// of the message, because the engine goes on changing them.
struct ProgressMessage {
    Clock::time_point when;
    std::intptr_t wparam;
    std::int32_t percent;
    std::int32_t elapsed;
    std::int32_t duration;
};

// Records every WM_ENGINE_PROGRESS; an optional hook runs on the engine's
// thread inside the synchronous send, like the dialog's handler.
class RecordingWindow : public platform::MessageTarget {
public:
    // The message itself says only that something changed; the figures are read from the shared
    // control block. The vector has no lock, so the tests look at it only after convert has
    // returned.
    std::intptr_t send(std::uint32_t message, std::intptr_t wparam, std::intptr_t) override
    {
        if (message != platform::WM_ENGINE_PROGRESS)
            return 0;
        auto& control = platform::conversion_control();
        messages.push_back({Clock::now(), wparam, control.percent.load(), control.elapsed_seconds.load(),
                            control.duration_seconds.load()});
        if (hook)
            hook(messages.size());
        return 0;
    }
    std::vector<ProgressMessage> messages;
    std::function<void(std::size_t)> hook;
};

// Installs the window for one scope and leaves the control block as the
// dialog would find it.
class ControlScope {
public:
    // The -7 values are ones no run should report, so a duration or percent that the engine forgot
    // to store shows up in the checks. The window must outlive the scope, which is why each test
    // declares it first.
    explicit ControlScope(RecordingWindow& window)
    {
        auto& control = platform::conversion_control();
        control.dialog_window.store(&window);
        control.run_state.store(RunState::Running);
        control.duration_seconds.store(-7);
        control.percent.store(-7);
    }
    // The control block is shared by the whole process. The pointer is cleared before the window
    // is destroyed, and Running is put back so that a test that stopped its run does not stop the
    // next one too.
    ~ControlScope()
    {
        auto& control = platform::conversion_control();
        control.dialog_window.store(nullptr);
        control.run_state.store(RunState::Running);
    }
};

// Arguments for a PAL Video CD conversion whose filter graph merges the audio into [aout]. The
// sound is mapped before the picture, which sets the output order, and -y lets a test write the
// same file again.
std::vector<std::string> vcd_vector(const std::string& input, const std::string& output)
{
    return {"-i", input, "-y", "-target", "pal-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "4:3",
            "-filter_complex", kMergeTrack1Left, "-map", "[aout]", "-map", "0:v", output};
}

// The directory iterator holds a descriptor of its own while it counts, so the result includes it.
// Only the difference between two calls means anything.
int open_descriptor_count()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Counts bytes in use, not memory the allocator keeps after a free, so two readings can be
// compared to find a leak.
std::size_t live_heap_bytes()
{
#ifdef CANTORA_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Runs action on its own thread once the file has grown past a size, so a
// test can act in the middle of a conversion whatever the machine's speed.
class WhenFileGrows {
public:
    // The file is polled every 2 ms. The captured variables belong to the caller, so they must be
    // declared before this object; its destructor then joins the thread while they still exist.
    WhenFileGrows(std::string path, std::uintmax_t bytes, std::function<void()> action)
        : thread_([this, path = std::move(path), bytes, action = std::move(action)] {
              while (!stop_.load()) {
                  // The overload with an error code is needed because the file does not exist
                  // until the engine creates it. A missing file then means "not yet" instead of an
                  // exception that would end the process.
                  std::error_code error;
                  const std::uintmax_t size = std::filesystem::file_size(path, error);
                  if (!error && size > bytes) {
                      action();
                      // Set only after the action has returned, so fired() means that the action
                      // is complete.
                      fired_.store(true);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~WhenFileGrows() { finish(); }
    // Ends the polling but waits for an action that has already begun. After the join the caller
    // can read what the action wrote without a data race. A second call does nothing, so the
    // destructor can follow an explicit finish.
    void finish()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    // The answer is final only after finish(); before that the thread may still be about to act.
    bool fired() const { return fired_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    // Declared last on purpose: members are initialised in declaration order, and the thread reads
    // both flags as soon as it starts.
    std::thread thread_;
};

class TranscodeControl : public ::testing::Test {
protected:
    // The common input is 3 s at 25 pictures a second, so 75 pictures, with two audio tracks. Its
    // shape is 352 x 12 to 288 x 11, or 4224:3168, which is exactly 4:3.
    void SetUp() override
    {
        input_ = dir_.file("song.mpg");
        ASSERT_EQ(mksample::write_sample(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 2, 3.0), input_), "");
    }
    TempDir dir_;
    std::string input_;
};

TEST_F(TranscodeControl, ProgressReachesTheWindowAtMostTwiceASecond)
{
    RecordingWindow window;
    ControlScope scope(window);
    // Whole seconds count: 2.5 s of input make a duration of 2 that the last
    // picture (at 2.46 s) reaches.
    const std::string input = dir_.file("song_2_5.mpg");
    ASSERT_EQ(mksample::write_sample(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 2, 2.5), input), "");
    const std::string output = dir_.file("out.mpg");
    ASSERT_EQ(convert(vcd_vector(input, output)), 0);

    ASSERT_FALSE(window.messages.empty());
    for (std::size_t i = 0; i < window.messages.size(); ++i) {
        const ProgressMessage& m = window.messages[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(m.wparam, platform::PROGRESS_SOURCE_ENGINE);
        // The set-up stored the duration before anything was converted.
        EXPECT_EQ(m.duration, 2);
        EXPECT_GE(m.percent, 0);
        // The bar may stand still between two reports but must not move back.
        if (i > 0) {
            EXPECT_GE(m.percent, window.messages[i - 1].percent);
        }
        // Every report but the final one waited for its half second.
        if (i > 0 && i + 1 < window.messages.size()) {
            // The times are taken on arrival in the window, not where the engine decides to send,
            // so 10 ms of the half second are given away to jitter.
            EXPECT_GE(m.when - window.messages[i - 1].when, std::chrono::milliseconds(490));
        }
    }
    // Whole seconds again: 2.46 s counts as 2, and 2 of 2 is 100 percent.
    EXPECT_EQ(window.messages.back().percent, 100);
    EXPECT_EQ(window.messages.back().elapsed, 2);
}

TEST(TranscodeProgress, PercentNeverDividesByZeroAndStaysOnTheBarWhenTheDurationIsUnusable)
{
    // The output time and duration_us are in microseconds. The whole-second duration is the one
    // used unless it is zero.
    struct Case {
        std::int64_t output_time;
        std::int32_t duration_seconds;
        std::int64_t duration_us;
        std::int32_t percent;
    };
    // In the second row 4,500,000 counts as 4 whole seconds, and 4 x 100 / 3 gives 133; with
    // fractions it would be 150. In the fifth row 900,000 of 500,000 would be 180, but the
    // short-file path is capped at 100.
    const Case cases[] = {
        {3'000'000, 3, 3'000'000, 100},   // ordinary
        {4'500'000, 3, 3'000'000, 133},   // whole seconds; longer than stated: not cut
        {-2'000'000, 4, 4'000'000, 50},   // a negative time counts by its size
        {250'000, 0, 500'000, 50},        // under a second: from the microseconds
        {900'000, 0, 500'000, 100},       // ... and never past the end of the bar
        {1'000'000, 0, 0, 0},             // unknown duration
        {1'000'000, 0, AV_NOPTS_VALUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output_time);
        EXPECT_EQ(platform::progress_percent_for(c.output_time, c.duration_seconds, c.duration_us), c.percent);
    }
}

TEST_F(TranscodeControl, PauseHoldsTheLoopAndResumeFinishesTheWholeSong)
{
    RecordingWindow window;
    ControlScope scope(window);
    const std::string output = dir_.file("out.mpg");
    std::uintmax_t size_paused = 0, size_resumed = 0;
    Clock::time_point paused_at, resumed_at;
    // 64 KiB is enough output to show that the loop is running, while most of the song is still to
    // come.
    WhenFileGrows pause_and_resume(output, 64 * 1024, [&] {
        platform::conversion_control().run_state.store(RunState::Paused);
        // Let the step that was under way finish.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Taken after the wait, so a report sent by the step under way falls before the quiet
        // period and is not counted against it.
        paused_at = Clock::now();
        size_paused = std::filesystem::file_size(output);
        // Longer than two report intervals, so an engine that went on reporting while paused would
        // be caught.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        size_resumed = std::filesystem::file_size(output);
        // Taken before Running is stored. In the other order a report sent right after resuming
        // could appear to lie inside the pause.
        resumed_at = Clock::now();
        platform::conversion_control().run_state.store(RunState::Running);
    });
    const int status = convert(vcd_vector(input_, output));
    // Must come before the checks below, since the join is what makes the sizes and times written
    // by the other thread readable here.
    pause_and_resume.finish();
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(pause_and_resume.fired()) << "the run ended before it could be paused";
    EXPECT_EQ(size_resumed, size_paused) << "written while paused";
    for (const ProgressMessage& m : window.messages)
        EXPECT_FALSE(m.when > paused_at && m.when < resumed_at) << "reported while paused";

    // The output must be as long as the input, 3.0 s, and carry both tones: a pause may neither
    // drop nor repeat material.
    Expected expected;
    expected.audio = {ExpectedAudio{"mp2", 44100, 2, 320000, {kTrack1Hz, kTrack2Hz}}};
    expected.video = ExpectedVideo{"mpeg1video", 352, 288, {25, 1}, {4, 3}};
    expected.duration = 3.0;
    EXPECT_TRUE(output_matches(output, expected));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct StopCase {
    const char* name;
    bool pause_first;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TranscodeStop : public TranscodeControl, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TranscodeStop, EndsWithinASecondWithACompleteShorterOutput)
{
    RecordingWindow window;
    ControlScope scope(window);
    const std::string output = dir_.file("out.mpg");
    Clock::time_point stopped_at;
    const bool pause_first = GetParam().pause_first;
    WhenFileGrows stop(output, 64 * 1024, [&] {
        // Here Stopped replaces Paused directly, with no Running between, so the engine has to
        // notice it while it is waiting.
        if (pause_first) {
            platform::conversion_control().run_state.store(RunState::Paused);
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
        // Taken before the store, so the time measured below covers the engine's whole reaction.
        stopped_at = Clock::now();
        platform::conversion_control().run_state.store(RunState::Stopped);
    });
    const int status = convert(vcd_vector(input_, output));
    // Read before finish(), so that joining the helper thread does not count as part of the
    // engine's second.
    const Clock::time_point returned_at = Clock::now();
    stop.finish();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(stop.fired()) << "the run ended before it could be stopped";
    EXPECT_LT(returned_at - stopped_at, std::chrono::seconds(1));
    ASSERT_FALSE(window.messages.empty());
    EXPECT_GT(window.messages.back().when, stopped_at) << "the final report";

    const OutputFacts facts = inspect_output(output);
    ASSERT_EQ(facts.error, "");
    const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
    const StreamFacts* audio = facts.first(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_GT(video->frames, 0);
    // The whole song is 3.0 s. At 25 pictures a second, less than 2.9 s means 72 pictures or
    // fewer, so at least three are missing.
    EXPECT_LT(video->duration, 2.9);
    EXPECT_GT(audio->samples, 0);
}

INSTANTIATE_TEST_SUITE_P(WhileRunningAndWhilePaused, TranscodeStop,
                         ::testing::Values(StopCase{"running", false}, StopCase{"paused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard input replaced by a pipe for one scope.
class StdinPipe {
public:
    // The real standard input is saved before it is replaced. If pipe() fails, saved_ stays at -1,
    // ok() is false and standard input has not been touched.
    StdinPipe()
    {
        if (pipe(fds_) != 0)
            return;
        saved_ = dup(STDIN_FILENO);
        dup2(fds_[0], STDIN_FILENO);
    }
    // The saved descriptor is copied back first and then closed, since only the copy at
    // STDIN_FILENO is needed from there on.
    ~StdinPipe()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDIN_FILENO);
            close(saved_);
        }
        close(fds_[0]);
        close(fds_[1]);
    }
    bool ok() const { return saved_ >= 0; }
    // The write end stays open for the life of the object, so a reader with nothing typed finds an
    // empty pipe and not an end of file.
    void type(const char* keys) { [[maybe_unused]] auto n = write(fds_[1], keys, std::strlen(keys)); }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(TranscodeControl, ConsoleKeysActOnlyWhenTyped)
{
    StdinPipe stdin_pipe;
    ASSERT_TRUE(stdin_pipe.ok());

    // Nothing typed: the run is not held up by standard input.
    const std::string whole = dir_.file("whole.mpg");
    ASSERT_EQ(convert(vcd_vector(input_, whole)), 0);
    const OutputFacts whole_facts = inspect_output(whole);
    ASSERT_TRUE(whole_facts.first(AVMEDIA_TYPE_VIDEO));
    // 3.0 s at 25 pictures a second: no picture is lost while the engine looks for keys.
    EXPECT_EQ(whole_facts.first(AVMEDIA_TYPE_VIDEO)->frames, 75);

    // "q" in the middle ends the conversion like Stop. Keys are looked at
    // every tenth of a second, so the song is long enough to be cut short.
    const std::string long_song = dir_.file("long.mpg");
    ASSERT_EQ(mksample::write_sample(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 2, 10.0), long_song), "");
    const std::string output = dir_.file("quit.mpg");
    // The threshold is much lower than in the other tests, so that the key comes early in the
    // song.
    WhenFileGrows quit(output, 1024, [&] { stdin_pipe.type("q"); });
    EXPECT_EQ(convert(vcd_vector(long_song, output)), 0);
    quit.finish();
    ASSERT_TRUE(quit.fired()) << "the run ended before the key came";
    const OutputFacts facts = inspect_output(output);
    ASSERT_EQ(facts.error, "");
    const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GT(video->frames, 0);
    // The full 10 s would be 250 pictures.
    EXPECT_LT(video->frames, 250);
}

TEST_F(TranscodeControl, StoppedBeforeTheFirstStepWritesOnlyHeaderAndTrailer)
{
    RecordingWindow window;
    ControlScope scope(window);
    // Must follow the scope, whose constructor stores Running.
    platform::conversion_control().run_state.store(RunState::Stopped);
    const std::string output = dir_.file("out.mpg");
    EXPECT_EQ(convert(vcd_vector(input_, output)), 0);
    // The program-stream muxer writes its packs with the first packet; the
    // trailer is the end code alone.
    EXPECT_LT(std::filesystem::file_size(output), 64u);
    ASSERT_EQ(window.messages.size(), 1u) << "only the final report";
    // Zero also shows that the report stored its own percent, since the scope had left -7 there.
    EXPECT_EQ(window.messages[0].percent, 0);
    EXPECT_EQ(window.messages[0].elapsed, 0);
}

TEST_F(TranscodeControl, RepeatedRunsGiveTheSameBytesAndLeaveNothingBehind)
{
    const std::string first = dir_.file("first.mpg");
    const std::string again = dir_.file("again.mpg");
    ASSERT_EQ(convert(vcd_vector(input_, first)), 0);
    ASSERT_EQ(convert(vcd_vector(input_, again)), 0);
    const std::string reference = read_file(first);
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(read_file(again), reference);

    // The baseline is taken after two complete runs, so whatever the libraries set up once is
    // already included. The reference string is loaded before it too, and so counts equally in
    // both readings.
    const int descriptors = open_descriptor_count();
    const std::size_t heap = live_heap_bytes();
    for (int run = 0; run < 18; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(convert(vcd_vector(input_, again)), 0);
        ASSERT_EQ(read_file(again), reference);
    }
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // A little slack for the libraries' lazily built tables.
    EXPECT_LT(live_heap_bytes(), heap + 256 * 1024) << "heap grew from " << heap;
}

TEST_F(TranscodeControl, AFailedRunLeavesTheNextOneUnaffected)
{
    const std::string reference = dir_.file("reference.mpg");
    ASSERT_EQ(convert(vcd_vector(input_, reference)), 0);

    // One audio track only: the second label matches nothing.
    const std::string one_track = dir_.file("one_track.mpg");
    ASSERT_EQ(mksample::write_sample(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 1, 1.0), one_track), "");
    // The graph needs two audio tracks, so set-up fails and the engine returns a negative status.
    // It must return and not exit, or the rest of the test would never run.
    EXPECT_LT(convert(vcd_vector(one_track, dir_.file("failed.mpg"))), 0);

    const std::string after = dir_.file("after.mpg");
    ASSERT_EQ(convert(vcd_vector(input_, after)), 0);
    // Comparing bytes with a run made before the failure shows any state the failed run left in
    // the process that changes the output.
    EXPECT_EQ(read_file(after), read_file(reference));
}

}  // namespace
}  // namespace cantora::test
