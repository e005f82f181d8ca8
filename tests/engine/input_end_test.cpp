// How each input's reading ended, as the engine reports it to the input end
// observer: a file read to its end, a file cut short before the run (what a
// file that shrank while it converted looks like to the reader), two inputs
// of one run, and a run stopped before it read anything.
#include "engine/transcode_e2e.h"

#include "engine/transcode/engine_entry.h"
#include "platform/conversion_control.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

constexpr double kSongSeconds = 4.0;

// Installs an observer that keeps every report for one test, and leaves the
// engine as it found it.
class RecordedEnds {
public:
    RecordedEnds()
    {
        engine::set_input_end_observer([this](const engine::InputEnd& end) { ends.push_back(end); });
    }
    ~RecordedEnds()
    {
        engine::set_input_end_observer(nullptr);
        platform::conversion_control().run_state.store(platform::RunState::Running);
    }
    RecordedEnds(const RecordedEnds&) = delete;
    RecordedEnds& operator=(const RecordedEnds&) = delete;

    std::vector<engine::InputEnd> ends;
};

// The first bytes of a file, as a file of their own.
std::string first_part(const std::string& path, double share, const std::string& cut_path)
{
    const std::string bytes = read_file(path);
    write_file(cut_path, bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * share)));
    return cut_path;
}

struct ExpectedEnd {
    std::string input;  // the file the report names
    double read_to_seconds;
};

struct InputEndCase {
    const char* name;
    std::vector<std::string> inputs;
    bool stopped;                       // the run is stopped before its first step
    std::vector<ExpectedEnd> expected;  // one per input, in input order; none when stopped
};

TEST(InputEnd, EachInputReportsOnceHowFarItWasRead)
{
    TempDir dir;
    const std::string whole = dir.file("whole.mpg");
    ASSERT_TRUE(write_song(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg2video", 2, kSongSeconds), whole));
    const std::string half = first_part(whole, 0.5, dir.file("half.mpg"));
    ASSERT_LT(std::filesystem::file_size(half), std::filesystem::file_size(whole));

    const InputEndCase cases[] = {
        {"whole_song", {whole}, false, {{whole, kSongSeconds}}},
        {"cut_in_half", {half}, false, {{half, kSongSeconds / 2}}},
        {"two_inputs_each_once", {whole, half}, false, {{whole, kSongSeconds}, {half, kSongSeconds / 2}}},
        {"stopped_before_reading", {whole}, true, {}},
    };
    // One observer for every run: each run must report afresh.
    RecordedEnds recorded;
    for (const InputEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.ends.clear();
        std::vector<std::string> args;
        for (const std::string& input : c.inputs)
            args.insert(args.end(), {"-i", input});
        // With two inputs the sound comes from the first, the picture from
        // the second (a stream no output takes is not read).
        const std::string picture = c.inputs.size() > 1 ? "1:v" : "0:v";
        args.insert(args.end(), {"-y", "-target", "pal-vcd", "-map", picture, "-map", "0:a:0"});
        args.push_back(dir.file(std::string(c.name) + "_out.mpg"));
        platform::conversion_control().run_state.store(c.stopped ? platform::RunState::Stopped
                                                                 : platform::RunState::Running);
        ASSERT_EQ(convert(args), 0);

        ASSERT_EQ(recorded.ends.size(), c.expected.size());
        for (std::size_t input = 0; input < c.expected.size(); ++input) {
            const ExpectedEnd& expected = c.expected[input];
            SCOPED_TRACE(expected.input);
            // Reports come in the order the inputs end.
            const auto end = std::find_if(recorded.ends.begin(), recorded.ends.end(), [&](const engine::InputEnd& e) {
                return e.file_index == static_cast<int>(input);
            });
            ASSERT_NE(end, recorded.ends.end());
            EXPECT_EQ(end->url, expected.input);
            EXPECT_EQ(end->code, AVERROR_EOF);
            EXPECT_EQ(end->position, static_cast<std::int64_t>(std::filesystem::file_size(expected.input)));
            EXPECT_NEAR(end->read_to_seconds, expected.read_to_seconds, 0.5);
        }
    }
}

}  // namespace
}  // namespace cantora::test
