// Disc-authoring tools take what the engine writes: vcdimager an output of
// the VCD vector, dvdauthor a DVD output. Skipped where a tool is missing.
#include "engine/transcode_e2e.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

bool have_tool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_log(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().substr(0, 4000);
}

// Runs a shell command with its output in a log file; its exit status.
int run_logged(const std::string& command, const std::string& log)
{
    const int status = std::system((command + " >'" + log + "' 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The VCD vectors as the job builder makes them: the merged track at the
// disc's 224 kbit/s takes no warning; two kept tracks share those 224 kbit/s,
// which the tool accepts while warning of the second stream and its rate.
TEST(TranscodeAuthoring, VcdImagerTakesTheVcdVectors)
{
    if (!have_tool("vcdimager"))
        GTEST_SKIP() << "vcdimager is not installed";
    TempDir dir;
    const std::string input = dir.file("song.mpg");
    ASSERT_EQ(mksample::write_sample(karaoke_song(720, 576, {25, 1}, {16, 15}, "mpeg2video", 2, 2.0), input), "");
    const struct {
        const char* name;
        std::vector<std::string> audio;
        bool warnings;
    } cases[] = {
        {"merged", {"-c:a", "mp2", "-b:a", "224k", "-ar", "44100", "-filter_complex", kMergeTrack1Left, "-map", "[aout]"},
         false},
        {"kept", {"-c:a", "mp2", "-b:a", "112k", "-map", "0:a"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".mpg");
        std::vector<std::string> arguments{"-i", input, "-y", "-target", "pal-vcd", "-aspect", "4:3"};
        arguments.insert(arguments.end(), c.audio.begin(), c.audio.end());
        arguments.insert(arguments.end(), {"-map", "0:v", output});
        ASSERT_EQ(convert(arguments), 0);
        const std::string log = dir.file(std::string(c.name) + "-vcdimager.log");
        EXPECT_EQ(run_logged("vcdimager -t vcd2 -c '" + dir.file(std::string(c.name) + ".cue") + "' -b '"
                                 + dir.file(std::string(c.name) + ".bin") + "' '" + output + "'",
                             log),
                  0)
            << read_log(log);
        EXPECT_EQ(read_log(log).find("WARN") != std::string::npos, c.warnings) << read_log(log);
    }
}

// The job builder maps audio before video. DVD-Video audio is 48 kHz, so the
// tracks are copied from a 48 kHz song or merged at 48 kHz.
TEST(TranscodeAuthoring, DvdAuthorTakesDvdOutputsWithAudioMappedFirst)
{
    if (!have_tool("dvdauthor"))
        GTEST_SKIP() << "dvdauthor is not installed";
    TempDir dir;
    const std::string input = dir.file("song.mpg");
    ASSERT_EQ(mksample::write_sample(karaoke_song(720, 576, {25, 1}, {64, 45}), input), "");
    const struct {
        const char* name;
        std::vector<std::string> audio;
    } cases[] = {
        {"kept", {"-c:a", "copy", "-map", "0:a"}},
        {"merged",
         {"-c:a", "mp2", "-b:a", "320k", "-ar", "48000", "-filter_complex", kMergeTrack1Left, "-map", "[aout]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file(std::string(c.name) + ".mpg");
        std::vector<std::string> arguments{"-i", input, "-y", "-target", "pal-dvd", "-aspect", "16:9"};
        arguments.insert(arguments.end(), c.audio.begin(), c.audio.end());
        arguments.insert(arguments.end(), {"-map", "0:v", output});
        ASSERT_EQ(convert(arguments), 0);
        const std::string log = dir.file(std::string(c.name) + ".log");
        EXPECT_EQ(run_logged("VIDEO_FORMAT=PAL dvdauthor -o '" + dir.file(std::string(c.name) + "-disc") + "' -t '" +
                                 output + "'",
                             log),
                  0)
            << read_log(log);
    }
}

}  // namespace
}  // namespace cantora::test
