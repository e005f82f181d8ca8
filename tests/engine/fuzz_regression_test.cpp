// Inputs that the fuzz targets (fuzz/) once failed on, replayed through the
// same code the targets run: fuzz/regressions/TARGET/NAME, one file per
// input. A fault shows as a sanitizer report or a hang; the expected outcome
// of each input, where it matters, is checked by name below.
#include "mksample/sample.h"
#include "support/files.h"
#include "support/fuzz_batch_inputs.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> regression_inputs(const std::string& target)
{
    std::vector<fs::path> inputs;
    const fs::path folder = fs::path(CANTORA_SOURCE_DIR) / "fuzz" / "regressions" / target;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

class QuietLog {
public:
    QuietLog() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLog() { av_log_set_level(level_); }
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    int level_;
};

TEST(FuzzRegressions, ArgumentVectorsSplitAndApplyWithoutFault)
{
    QuietLog quiet;
    for (const fs::path& input : regression_inputs("arguments")) {
        SCOPED_TRACE(input.string());
        const std::string bytes = read_file(input);
        run_arguments_input(bytes_of(bytes), bytes.size());
    }
}

TEST(FuzzRegressions, ProbedBytesWithoutFault)
{
    QuietLog quiet;
    for (const fs::path& input : regression_inputs("probe")) {
        SCOPED_TRACE(input.string());
        const std::string bytes = read_file(input);
        EXPECT_EQ(run_probe_input(bytes_of(bytes), bytes.size()), 0);
    }
}

TEST(FuzzRegressions, ConvertedSongsWithoutFault)
{
    QuietLog quiet;
    for (const fs::path& input : regression_inputs("engine")) {
        SCOPED_TRACE(input.string());
        const std::string bytes = read_file(input);
        run_engine_input(bytes_of(bytes), bytes.size());
    }
}

TEST(FuzzRegressions, SongProcessStreamsShownWithoutFault)
{
    for (const fs::path& input : regression_inputs("song_streams")) {
        SCOPED_TRACE(input.string());
        const std::string bytes = read_file(input);
        EXPECT_NE(run_song_streams_input(bytes_of(bytes), bytes.size()), kFuzzFault);
    }
}

TEST(FuzzRegressions, SongListsReadWithoutFault)
{
    for (const fs::path& input : regression_inputs("song_list")) {
        SCOPED_TRACE(input.string());
        const std::string bytes = read_file(input);
        EXPECT_NE(run_song_list_input(bytes_of(bytes), bytes.size()), kFuzzFault);
    }
}

// The targets for what strangers send hold the batch to its promises: what
// a hostile process or list brings passes their checks, in pieces of every
// size.
TEST(FuzzRegressions, HostileStreamsAndListsKeepTheTargetsPromises)
{
    const std::string hostile = "\x1e" "16 \x1b]0;owned\x07\x1b[31mOK\x1b[0m \xc2\x9b" "2J \xe2\x80\xae" "x \xff\n"
                                "\x1e" "8 a\rb\x7f\xc0\xaf\n\x1e";
    const std::string progress = "vocal_finding=" + hostile.substr(4) + "\nprogress=end\nout_time_ms=x\n";
    for (int pieces : {0, 1, 5, 96}) {
        std::string input{static_cast<char>(pieces), static_cast<char>(progress.size() & 0xff),
                          static_cast<char>(progress.size() >> 8)};
        input += progress + hostile;
        EXPECT_EQ(run_song_streams_input(bytes_of(input), input.size()), 0) << pieces;
    }
    const std::string list = "\xEF\xBB\xBF\x1b]0;owned\x07.mpg\r\na/x.mpg\nb/X.mpg\n# c\n \t\ncaf\xe9.mpg\n=1+2";
    EXPECT_EQ(run_song_list_input(bytes_of(list), list.size()), 0);
    const std::string not_a_list("song\0", 5);
    EXPECT_EQ(run_song_list_input(bytes_of(not_a_list), not_a_list.size()), 0);
}

// The engine target is only worth its time when its songs get past the probe
// and its limits leave a conversion that succeeds: a small generated song,
// for every choices byte the target can pick.
TEST(FuzzRegressions, EngineTargetConvertsAnUndamagedSong)
{
    QuietLog quiet;
    TempDir dir;
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{"mpeg2video", 176, 144, {25, 1}, {64, 45}}};
    spec.audio = {mksample::AudioTrackSpec{"mp2", 48000, 2, {}}, mksample::AudioTrackSpec{"mp2", 48000, 2, {}}};
    spec.duration_seconds = 0.3;
    ASSERT_EQ(mksample::write_sample(spec, dir.file("song.mpg")), "");
    const std::string song = read_file(dir.file("song.mpg"));
    for (int choices : {0x00, 0x07, 0x08, 0x0f, 0x10, 0x17}) {
        SCOPED_TRACE("choices " + std::to_string(choices));
        const std::string input = std::string(1, static_cast<char>(choices)) + song;
        EngineInputOutcome outcome;
        ASSERT_EQ(run_engine_input(bytes_of(input), input.size(), &outcome), 0);
        EXPECT_TRUE(outcome.accepted);
        EXPECT_EQ(outcome.status, 0);
    }
}

}  // namespace
}  // namespace cantora::test
