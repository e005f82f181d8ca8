// The cantora-mksample command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mksample/cli.h"
#include "mksample/test_probe.h"
#include "support/temp_dir.h"

namespace cantora::mksample {
namespace {

using Args = std::vector<std::string>;

// Holds what one command line gave back. The code starts at -1, which is none of the 0, 1 and 2
// the tests expect, so a result that was never filled in cannot pass for a real one.
struct CliRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the command line inside the test process, with string streams in place of the program's
// output and error streams, so a test can check which of the two a text went to. The arguments
// start with the first option; there is no program name in front.
CliRun run(const Args& args)
{
    std::ostringstream out, err;
    CliRun r;
    r.code = run_command_line(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(Cli, RunShFormParsesAsSpecified)
{
    // --video names only the codec here, so its size and sample aspect come from --size and --sar.
    // No --rate is given, which is why 25/1 is expected below. Each --audio adds one more track,
    // in the order given.
    const CommandLine cl = parse_command_line({"--duration", "5", "--video", "mpeg2video", "--size", "720x576",
                                               "--sar", "64:45", "--audio", "mp2:48000:2:440,660", "--audio",
                                               "mp2:48000:2:880,1320", "--format", "dvd", "OUT"});
    ASSERT_EQ(cl.error, "");
    EXPECT_FALSE(cl.help);
    EXPECT_EQ(cl.output, "OUT");
    EXPECT_EQ(cl.spec.duration_seconds, 5.0);
    EXPECT_EQ(cl.spec.format, "dvd");
    ASSERT_EQ(cl.spec.videos.size(), 1u);
    EXPECT_EQ(cl.spec.videos[0].codec, "mpeg2video");
    EXPECT_EQ(cl.spec.videos[0].width, 720);
    EXPECT_EQ(cl.spec.videos[0].height, 576);
    EXPECT_EQ(cl.spec.videos[0].frame_rate.num, 25);
    EXPECT_EQ(cl.spec.videos[0].frame_rate.den, 1);
    EXPECT_EQ(cl.spec.videos[0].sample_aspect.num, 64);
    EXPECT_EQ(cl.spec.videos[0].sample_aspect.den, 45);
    ASSERT_EQ(cl.spec.audio.size(), 2u);
    EXPECT_EQ(cl.spec.audio[0].codec, "mp2");
    EXPECT_EQ(cl.spec.audio[0].sample_rate, 48000);
    EXPECT_EQ(cl.spec.audio[0].channels, 2);
    // The fourth audio field lists tones by channel: "440,660" puts 440 Hz on the first channel
    // and 660 Hz on the second.
    EXPECT_EQ(cl.spec.audio[0].tones_hz, (std::vector<double>{440, 660}));
    EXPECT_EQ(cl.spec.audio[1].tones_hz, (std::vector<double>{880, 1320}));
}

TEST(Cli, RunShFormWritesTheFile)
{
    cantora::test::TempDir dir;
    // A name with Chinese characters and a space has to reach both the writer and the probe
    // unchanged.
    const std::string out = dir.file("示例歌曲 01.mpg");
    const CliRun r = run({"--duration", "1", "--video", "mpeg2video", "--size", "720x576", "--sar", "64:45", "--audio",
                       "mp2:48000:2:440,660", "--audio", "mp2:48000:2:880,1320", "--format", "dvd", out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The dvd format adds a navigation data stream; media() leaves it out, so one video and two
    // audio tracks make three.
    const auto media = test::probe(out).media();
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(media[0].codec, "mpeg2video");
    EXPECT_EQ(media[1].codec, "mp2");
    EXPECT_EQ(media[2].codec, "mp2");
}

TEST(Cli, VideoFieldsAndDefaults)
{
    // A video's fields are codec, size, rate and sample aspect, and a field left out or empty
    // falls back to the general option. In "mpeg1video:352x240::1:1" the empty third field takes
    // 30000/1001 from --rate, and the remaining "1:1" is read as one aspect although it holds the
    // separator. The third video writes its aspect with a slash instead.
    const CommandLine cl =
        parse_command_line({"--rate", "30000/1001", "--size", "720x480", "--video", "mpeg2video", "--video",
                            "mpeg1video:352x240::1:1", "--video", "mpeg4:640x480:24000/1001:4/3", "x.mpg"});
    ASSERT_EQ(cl.error, "");
    ASSERT_EQ(cl.spec.videos.size(), 3u);
    const auto& a = cl.spec.videos[0];
    EXPECT_EQ(a.width, 720);
    EXPECT_EQ(a.height, 480);
    EXPECT_EQ(a.frame_rate.num, 30000);
    EXPECT_EQ(a.frame_rate.den, 1001);
    // Without --sar the aspect is worked out from the size: 16/9 divided by 720/480 is 32/27.
    EXPECT_EQ(a.sample_aspect.num, 32);  // 16:9 at 720x480
    EXPECT_EQ(a.sample_aspect.den, 27);
    const auto& b = cl.spec.videos[1];
    EXPECT_EQ(b.codec, "mpeg1video");
    EXPECT_EQ(b.width, 352);
    EXPECT_EQ(b.height, 240);
    EXPECT_EQ(b.frame_rate.num, 30000);
    EXPECT_EQ(b.sample_aspect.num, 1);
    EXPECT_EQ(b.sample_aspect.den, 1);
    const auto& c = cl.spec.videos[2];
    EXPECT_EQ(c.codec, "mpeg4");
    EXPECT_EQ(c.frame_rate.num, 24000);
    EXPECT_EQ(c.sample_aspect.num, 4);
    EXPECT_EQ(c.sample_aspect.den, 3);
}

TEST(Cli, DefaultsPerFormat)
{
    // With only an output name the rest is defaults: two seconds of PAL DVD video and no audio.
    // 64:45 makes 720x576 a 16:9 picture, since 720 * 64 / (576 * 45) is 16/9.
    CommandLine cl = parse_command_line({"x.mpg"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.spec.format, "dvd");
    EXPECT_EQ(cl.spec.duration_seconds, 2.0);
    EXPECT_EQ(cl.spec.start_offset_seconds, 0.0);
    ASSERT_EQ(cl.spec.videos.size(), 1u);
    EXPECT_EQ(cl.spec.videos[0].codec, "mpeg2video");
    EXPECT_EQ(cl.spec.videos[0].width, 720);
    EXPECT_EQ(cl.spec.videos[0].sample_aspect.num, 64);
    EXPECT_TRUE(cl.spec.audio.empty());

    // Options also take their value after an equals sign. The format picks the default video, so
    // vcd changes both codec and size without a --video.
    cl = parse_command_line({"--format=vcd", "--start=2.5", "--duration=1.5", "x.mpg"});
    ASSERT_EQ(cl.error, "");
    EXPECT_EQ(cl.spec.format, "vcd");
    EXPECT_EQ(cl.spec.start_offset_seconds, 2.5);
    EXPECT_EQ(cl.spec.duration_seconds, 1.5);
    EXPECT_EQ(cl.spec.videos[0].codec, "mpeg1video");
    EXPECT_EQ(cl.spec.videos[0].width, 352);
    EXPECT_EQ(cl.spec.videos[0].height, 288);

    // After "--" a name that starts with a dash is the output and not an option. The track has six
    // channels but one tone, and the parser keeps just that one; it does not fill in the others.
    cl = parse_command_line({"--no-video", "--audio", "ac3:48000:6:440", "--", "-odd name.mpg"});
    ASSERT_EQ(cl.error, "");
    EXPECT_TRUE(cl.spec.videos.empty());
    EXPECT_EQ(cl.output, "-odd name.mpg");
    EXPECT_EQ(cl.spec.audio[0].tones_hz, (std::vector<double>{440}));
}

TEST(Cli, HelpGoesToOutput)
{
    // Help needs no output name and counts as success, so its text belongs on the output stream
    // and the error stream stays empty.
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: cantora-mksample"), std::string::npos);
    EXPECT_NE(r.out.find("--audio CODEC:RATE:CHANNELS"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrorsExitWithTwo)
{
    // Each row must be refused while the arguments are being read. Some are near misses of valid
    // forms: "mpeg2video:720x576:25:1:1:1" has one number left over after the aspect 1:1,
    // "mp2:48000" lacks its channel count, and three tones are too many for two channels.
    // "--no-video" alone leaves nothing to write, and it contradicts a --video.
    const std::vector<Args> bad = {
        {},
        {"a.mpg", "b.mpg"},
        {"--bogus", "a.mpg"},
        {"--duration", "a.mpg"},
        {"--duration", "-1", "a.mpg"},
        {"--duration", "abc", "a.mpg"},
        {"--size", "720", "a.mpg"},
        {"--size", "0x576", "a.mpg"},
        {"--rate", "0", "a.mpg"},
        {"--rate", "25/0", "a.mpg"},
        {"--sar", "64", "a.mpg"},
        {"--video", "", "a.mpg"},
        {"--video", "mpeg2video:720x576:25:1:1:1", "a.mpg"},
        {"--video", "mpeg2video:big", "a.mpg"},
        {"--audio", "mp2:48000", "a.mpg"},
        {"--audio", "mp2:fast:2", "a.mpg"},
        {"--audio", "mp2:48000:0", "a.mpg"},
        {"--audio", "mp2:48000:2:440,660,880", "a.mpg"},
        {"--audio", "mp2:48000:2:440,x", "a.mpg"},
        {"--format", "mkv", "a.mpg"},
        {"--start", "-3", "a.mpg"},
        {"--no-video", "--video", "mpeg2video", "a.mpg"},
        {"--no-video", "a.mpg"},
        {"--duration"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        // Names the arguments in a failure message, as the rows share the same checks.
        SCOPED_TRACE(joined);
        const CliRun r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("cantora-mksample: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The rows name a relative path, so this looks in the working directory. An a.mpg already
        // lying there would make every row fail.
        EXPECT_FALSE(std::filesystem::exists("a.mpg"));
    }
}

TEST(Cli, WriteFailuresExitWithOne)
{
    cantora::test::TempDir dir;
    // An unknown codec passes the parser and is refused only when the file is to be written, hence
    // 1 and not 2. The message has to name the codec, and no file may stay behind.
    CliRun r = run({"--duration", "0.3", "--video", "nosuchcodec", dir.file("a.mpg")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("nosuchcodec"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.mpg")));

    // The folder "missing" does not exist, and the writer is expected to report that instead of
    // creating it.
    r = run({"--duration", "0.3", "--size", "176x144", dir.file("missing/a.mpg")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;

    // Six channels are a valid count to the parser, as the ac3 track above shows; it is their
    // pairing with mp2 that fails at writing.
    r = run({"--duration", "0.3", "--no-video", "--audio", "mp2:48000:6", dir.file("a.mpg")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("6 channels"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace cantora::mksample
