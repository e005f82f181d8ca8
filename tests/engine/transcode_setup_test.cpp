// What the set-up and the writing report about a conversion: the stream
// mapping, warnings about suspicious values, per-picture statistics, the
// summary, and the decode-error accounting of a run.
#include "engine/transcode_e2e.h"

#include "engine/state/engine_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

// Checks what a run says and counts, through its log, its statistics file and the engine's global
// state, more than the media it makes. Every test converts the same one-second song with a vector
// from vcd, to which it adds its own options, and then reads the report. A log capture has to
// exist before the conversion starts. Global state outlives a run, so tests compare counters as
// differences and put back the settings they change.
class TranscodeSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        input_ = dir_.file("song.mpg");
        ASSERT_EQ(mksample::write_sample(karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 2, 1.0), input_), "");
    }
    std::vector<std::string> vcd(const std::vector<std::string>& audio_options, const std::string& output) const
    {
        std::vector<std::string> args{"-i", input_, "-y", "-target", "pal-vcd"};
        // These follow -target, so they take precedence over its audio values; an empty list
        // leaves the target's own in force.
        args.insert(args.end(), audio_options.begin(), audio_options.end());
        for (const char* arg : {"-aspect", "4:3", "-filter_complex", kMergeTrack1Left, "-map", "[aout]", "-map", "0:v"})
            args.push_back(arg);
        args.push_back(output);
        return args;
    }
    TempDir dir_;
    std::string input_;
};

TEST_F(TranscodeSetup, MappingShowsTheMergedTracksThePanAndTheVideo)
{
    LogCapture log;
    av_log_set_level(AV_LOG_INFO);
    ASSERT_EQ(convert(vcd({"-c:a", "mp2", "-b:a", "320k", "-ar", "44100"}, dir_.file("out.mpg"))), 0);
    const std::string text = log.text(AV_LOG_INFO);
    // Stream 0 of the input is the DVD navigation data, 1 the video, 2 and 3
    // the tracks. Two graphs: the merge and the video's own.
    const std::string mapping = "Stream mapping:\n"
                                "  Stream #0:2 (mp2) -> amerge:in0 (graph 0)\n"
                                "  Stream #0:3 (mp2) -> amerge:in1 (graph 0)\n"
                                "  pan (graph 0) -> Stream #0:0 (mp2)\n"
                                "  Stream #0:1 -> #0:1 (mpeg1video (native) -> mpeg1video (native))\n";
    // The block is searched for as one string, so the order of the lines matters and nothing may
    // come between them.
    EXPECT_NE(text.find(mapping), std::string::npos) << text;
    EXPECT_NE(text.find("Press [q] to stop, [?] for help\n"), std::string::npos);
    EXPECT_NE(text.find("muxing overhead: "), std::string::npos);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "\n")) << "the final status line ends the line";
}

TEST_F(TranscodeSetup, AnEncoderThatCannotOpenFailsAfterTheMappingIsShown)
{
    // "320" where "320k" was meant: MP2 has no such rate.
    LogCapture log;
    const std::string output = dir_.file("out.mpg");
    // The status is the same -2 that a failed write gives, so the log has to tell which step
    // failed.
    EXPECT_EQ(convert(vcd({"-c:a", "mp2", "-b:a", "320", "-ar", "44100"}, output)), -2);
    const std::string text = log.text();
    const std::size_t mapping = text.find("Stream mapping:\n");
    const std::size_t error = text.find("Error while opening encoder for output stream #0:0 - maybe incorrect parameters "
                                        "such as bit_rate, rate, width or height\n");
    ASSERT_NE(mapping, std::string::npos) << text;
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(mapping, error);
    // The file must exist, since this call throws for a missing one: the output is opened before
    // the encoders, and its header comes only after they have opened.
    EXPECT_EQ(std::filesystem::file_size(output), 0u) << "no header was written";
}

TEST_F(TranscodeSetup, VideoStatisticsGetALinePerPicture)
{
    const std::string stats = dir_.file("vstats.log");
    ASSERT_EQ(convert([&] {
                  // The statistics option is global and goes in front; the lambda builds the
                  // vector in place.
                  std::vector<std::string> args{"-vstats_file", stats};
                  const auto rest = vcd({}, dir_.file("out.mpg"));
                  args.insert(args.end(), rest.begin(), rest.end());
                  return args;
              }()),
              0);
    std::ifstream in(stats);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Searching backwards from position 0 can match only there, so this tests how the line
        // starts.
        EXPECT_EQ(line.rfind("frame= ", 0), 0u) << line;
        EXPECT_NE(line.find(" f_size= "), std::string::npos) << line;
        EXPECT_NE(line.find(" type= "), std::string::npos) << line;
    }
    // One second at 25 pictures a second.
    EXPECT_EQ(lines, 25);
    // The path stays set after the run, and a later conversion in this process would write its
    // statistics there too.
    engine::engine_state().video_stats_path.clear();
}

TEST_F(TranscodeSetup, BenchmarkMarksTimeEveryCodecCall)
{
    const engine::EngineSettings saved = engine::engine_settings();
    LogCapture log;
    av_log_set_level(AV_LOG_INFO);
    ASSERT_EQ(convert([&] {
                  // The first option prints the totals at the end, the second a line for each
                  // codec call.
                  std::vector<std::string> args{"-benchmark", "-benchmark_all"};
                  const auto rest = vcd({}, dir_.file("out.mpg"));
                  args.insert(args.end(), rest.begin(), rest.end());
                  return args;
              }()),
              0);
    // Put back right after the run, so later conversions do not print timings.
    engine::engine_settings() = saved;
    const std::string text = log.text(AV_LOG_INFO);
    // Decode labels number the input's streams, encode labels the output's. The merged audio is
    // mapped first, so it is encoded as 0.0 and the video as 0.1, while the tracks are decoded as
    // 0.2 and 0.3.
    for (const char* label : {" decode_video 0.1 \n", " decode_audio 0.2 \n", " decode_audio 0.3 \n",
                              " encode_video 0.1 \n", " encode_audio 0.0 \n", " flush Video 0.1 \n", "bench: utime=",
                              "bench: maxrss="})
        EXPECT_NE(text.find(label), std::string::npos) << label;
}

TEST_F(TranscodeSetup, DecodeCountsCoverThisRunAndAddUpOverRuns)
{
    // Earlier tests in this process have already added to the total, so only differences mean
    // anything.
    const std::uint64_t before = engine::engine_state().decode_counts[0];
    ASSERT_EQ(convert(vcd({}, dir_.file("out.mpg"))), 0);
    const std::uint64_t after_one = engine::engine_state().decode_counts[0];
    // 25 pictures and 2 x 42 MP2 frames of one second, give or take a frame.
    EXPECT_GT(after_one - before, 100u);
    EXPECT_EQ(engine::engine_state().run_decode_counts[0], 0u) << "cleared with the run";
    ASSERT_EQ(convert(vcd({}, dir_.file("out2.mpg"))), 0);
    // The same input and options must decode the same number of frames again; a run counted twice,
    // or a total reset between runs, would break the equality.
    EXPECT_EQ(engine::engine_state().decode_counts[0] - after_one, after_one - before);
}

}  // namespace
}  // namespace cantora::test
