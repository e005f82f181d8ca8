// Conversions with the engine options beyond the batch's vectors: stream
// copy, cutting, frame limits, video sync and rate changes, forced key
// frames, progress blocks, padding with -shortest, channel maps, and inputs
// and graphs that cannot work.
#include "engine/transcode_e2e.h"

#include "engine/state/engine_state.h"
#include "mksample/tone.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

// Global options outlive a run; these tests put back what they change.
class RestoreSettings {
public:
    RestoreSettings() : saved_(engine::engine_settings()) {}
    // As a fixture member this runs even when an assertion has ended the test early, so changed
    // settings do not reach the next test.
    ~RestoreSettings() { engine::engine_settings() = saved_; }

private:
    // A full copy taken before the test body runs; a reference would follow the changes it has to
    // undo.
    engine::EngineSettings saved_;
};

// Each test gets a new fixture, and with it its own directory, a fresh two-second PAL song (50
// pictures, two tracks) and a snapshot of the global settings. Output names can therefore repeat
// between tests.
class TranscodeOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_ = dir_.file("pal.mpg");
        ASSERT_EQ(mksample::write_sample(karaoke_song(720, 576, {25, 1}, {64, 45}), pal_), "");
    }
    // PAL DVD with the merge; extra options go before the output.
    std::vector<std::string> pal_dvd(const std::string& input, const std::string& output,
                                     const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args{"-i", input, "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar",
                                      "44100", "-aspect", "16:9", "-filter_complex", kMergeTrack1Left, "-map",
                                      "[aout]", "-map", "0:v"};
        // The extra options follow the input and come right before the output path, so they apply
        // to the output. Input and global options have to be put in front of the returned vector,
        // as several tests do.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(output);
        return args;
    }
    static Expected pal_expected(double seconds)
    {
        Expected e;
        // The tones follow kMergeTrack1Left: track 1 on the left, track 2 on the right. A test
        // that does not merge the tracks replaces this list.
        e.audio = {ExpectedAudio{"mp2", 44100, 2, 320000, {kTrack1Hz, kTrack2Hz}}};
        e.video = ExpectedVideo{"mpeg2video", 720, 576, {25, 1}, {16, 9}};
        e.duration = seconds;
        return e;
    }
    TempDir dir_;
    std::string pal_;
    RestoreSettings restore_;
};

TEST_F(TranscodeOptions, VideoCopyKeepsThePicturesAndStillMergesTheTracks)
{
    const std::string output = dir_.file("copy.mpg");
    // The input is already 720x576 MPEG-2 at 25 pictures a second, so the copied video meets the
    // same expectation as an encoded one, while the audio still has to be decoded for the merge.
    ASSERT_EQ(convert(pal_dvd(pal_, output, {"-c:v", "copy"})), 0);
    EXPECT_TRUE(output_matches(output, pal_expected(2.0)));
}

TEST_F(TranscodeOptions, AudioCopyKeepsEachTrackAsItWas)
{
    const std::string output = dir_.file("copy_audio.mpg");
    ASSERT_EQ(convert({"-i", pal_, "-y", "-target", "pal-dvd", "-c:a", "copy", "-aspect", "16:9", "-map", "0:a", "-map",
                       "0:v", output}),
              0);
    Expected e = pal_expected(2.0);
    // The copied tracks keep the 48000 Hz of the input, where an encode with the usual options
    // would show 44100. Without a merge both tracks come out, each with its one tone on both
    // channels.
    e.audio = {ExpectedAudio{"mp2", 48000, 2, 0, {kTrack1Hz, kTrack1Hz}}, ExpectedAudio{"mp2", 48000, 2, 0, {kTrack2Hz, kTrack2Hz}}};
    EXPECT_TRUE(output_matches(output, e));
}

TEST_F(TranscodeOptions, CuttingAndLimitsShortenTheOutput)
{
    struct Case {
        const char* name;
        // Position decides the meaning: -ss before -i seeks in the input, after it -ss discards
        // the start of the output.
        std::vector<std::string> before_input;
        std::vector<std::string> output_options;
        double seconds;
        std::int64_t video_frames;  // 0: from the duration
    };
    // The cuts leave one second of the two: 1.6 - 0.6 for -ss with -to, and 2 - 1 for the input
    // seek. Ten pictures at 25 a second last 0.4 s.
    const Case cases[] = {
        {"output -t", {}, {"-t", "1"}, 1.0, 0},
        {"output -ss and -to", {}, {"-ss", "0.6", "-to", "1.6"}, 1.0, 0},
        {"input -ss", {"-ss", "1"}, {}, 1.0, 0},
        {"frames:v", {}, {"-frames:v", "10"}, 0.4, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one output name; the -y in the vector lets each overwrite the last.
        const std::string output = dir_.file("cut.mpg");
        std::vector<std::string> args = c.before_input;
        const std::vector<std::string> rest = pal_dvd(pal_, output, c.output_options);
        args.insert(args.end(), rest.begin(), rest.end());
        ASSERT_EQ(convert(args), 0);
        const OutputFacts facts = inspect_output(output);
        ASSERT_EQ(facts.error, "");
        const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* audio = facts.first(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        // A frame limit is checked by its exact count. It applies to the video alone, so the audio
        // length is not compared in that case.
        if (c.video_frames) {
            EXPECT_EQ(video->frames, c.video_frames);
        } else {
            EXPECT_NEAR(video->duration, c.seconds, 0.041);
            // The audio ends on a whole MP2 frame of 1152 samples, 0.026 s at 44100 Hz, so it may
            // miss the cut by that much more than the video, about 0.067 s in all.
            EXPECT_NEAR(audio->duration, c.seconds, 0.041 + 1152.0 / 44100);
        }
    }
}

TEST_F(TranscodeOptions, VideoSyncDecidesWhetherARateChangeDuplicates)
{
    // 25 pictures a second into NTSC's 29.97: constant rate fills the gaps
    // by duplicating, variable rate and passthrough keep the 50 pictures.
    struct Case {
        const char* vsync;
        std::int64_t min_frames, max_frames;
    };
    // Two seconds at 30000/1001 are 59.94 pictures, hence 59 to 61 for the constant rate; the
    // other two must keep the count exactly.
    const Case cases[] = {{"cfr", 59, 61}, {"vfr", 50, 50}, {"passthrough", 50, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vsync);
        const std::string output = dir_.file("ntsc.mpg");
        // The sync method is a global setting that stays after the run. Each case sets its own,
        // and the fixture puts the old value back at the end.
        ASSERT_EQ(convert({"-vsync", c.vsync, "-i", pal_, "-y", "-target", "ntsc-dvd", "-aspect", "16:9", "-filter_complex",
                           kMergeTrack1Left, "-map", "[aout]", "-map", "0:v", output}),
                  0);
        const OutputFacts facts = inspect_output(output);
        ASSERT_EQ(facts.error, "");
        const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        EXPECT_EQ(video->width, 720);
        EXPECT_EQ(video->height, 480);
        EXPECT_GE(video->frames, c.min_frames);
        EXPECT_LE(video->frames, c.max_frames);
    }
}

TEST_F(TranscodeOptions, ForcedKeyFramesComeAtTheGivenTimes)
{
    // The expression compares the time with the number of key frames forced so far: 0 gives 0.0 s,
    // 1 gives 0.8 s, 2 gives 1.6 s, and 3 would need 2.4 s, past the end of the song.
    const char* const forms[] = {"0.4,1.2", "expr:gte(t,n_forced*0.8)"};
    // The list form names two times but yields three key frames, because the first picture of a
    // stream is one anyway.
    const std::vector<double> wanted[] = {{0.0, 0.4, 1.2}, {0.0, 0.8, 1.6}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(forms[i]);
        const std::string output = dir_.file("keys.mpg");
        // A long group of pictures, so only the forced ones are key frames.
        ASSERT_EQ(convert(pal_dvd(pal_, output, {"-g", "300", "-force_key_frames", forms[i]})), 0);
        const OutputFacts facts = inspect_output(output);
        ASSERT_EQ(facts.error, "");
        const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
        ASSERT_TRUE(video);
        // The exact count catches a key frame nobody asked for, and it has to hold before the loop
        // indexes both lists.
        ASSERT_EQ(video->key_frame_times.size(), wanted[i].size());
        // Times are taken from the first picture, since a program stream need not start at zero.
        // The tolerance is just over half of a 0.04 s picture, so a neighbouring picture does not
        // pass.
        for (std::size_t k = 0; k < wanted[i].size(); ++k)
            EXPECT_NEAR(video->key_frame_times[k] - video->first_time, wanted[i][k], 0.021) << k;
    }
}

TEST_F(TranscodeOptions, ProgressBlocksEndWithProgressEnd)
{
    const std::string blocks = dir_.file("progress.txt");
    const std::string output = dir_.file("out.mpg");
    std::vector<std::string> args{"-progress", blocks};
    const std::vector<std::string> rest = pal_dvd(pal_, output, {});
    args.insert(args.end(), rest.begin(), rest.end());
    ASSERT_EQ(convert(args), 0);
    EXPECT_FALSE(engine::engine_state().progress_target) << "closed by the final report";

    const std::string text = read_file(blocks);
    ASSERT_FALSE(text.empty());
    const std::string end = "progress=end\n";
    // Checked first because the subtraction in the next line would wrap around for a text shorter
    // than the ending.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // The last block carries the output time in microseconds.
    const std::size_t last_block = text.rfind("frame=");
    // The search from the back finds the start of the last block and not its later counters:
    // dup_frames= and drop_frames= have an s before the equals sign.
    ASSERT_NE(last_block, std::string::npos);
    const std::string block = text.substr(last_block);
    for (const char* key : {"fps=", "stream_0_0_q=", "bitrate=", "total_size=", "out_time_ms=", "out_time=",
                            "dup_frames=", "drop_frames="})
        EXPECT_NE(block.find(key), std::string::npos) << key << " missing in\n" << block;
    const std::size_t ms = block.find("out_time_ms=");
    // The 12 is the length of "out_time_ms=", so the number is read from right behind the key.
    const long long out_time = std::atoll(block.c_str() + ms + 12);
    EXPECT_NEAR(out_time / 1e6, 2.0, 0.1);
    char clock[64];
    // Both time lines of a block must agree: 1960000 has to appear as 00:00:01.960000. Hours and
    // minutes are fixed at zero, which holds for outputs shorter than a minute.
    std::snprintf(clock, sizeof clock, "out_time=00:00:%02lld.%06lld\n", out_time / 1000000, out_time % 1000000);
    EXPECT_NE(block.find(clock), std::string::npos) << clock << " not in\n" << block;
}

TEST_F(TranscodeOptions, ShortestWithAudioPaddingEndsWithTheVideo)
{
    const std::string output = dir_.file("padded.mpg");
    // Padding adds silence without an end of its own, so -shortest has to stop the audio where the
    // video stops. One silent packet of 4096 samples is about 0.085 s at 48000 Hz, inside the 0.1
    // s allowed for the audio.
    ASSERT_EQ(convert({"-i", pal_, "-y", "-target", "pal-dvd", "-aspect", "16:9", "-t", "1", "-map", "0:v", "-map",
                       "0:a:0", "-shortest", "-apad", "packet_size=4096", output}),
              0);
    const OutputFacts facts = inspect_output(output);
    ASSERT_EQ(facts.error, "");
    const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
    const StreamFacts* audio = facts.first(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_NEAR(video->duration, 1.0, 0.041);
    EXPECT_NEAR(audio->duration, 1.0, 0.1);
}

TEST_F(TranscodeOptions, ChannelMapSwapsTheChannelsOfATrack)
{
    mksample::SampleSpec song = karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 1, 1.0);
    // The generated track has the same tone on both channels, which would hide a swap, so left and
    // right get different ones.
    song.audio[0].tones_hz = {kTrack1Hz, kTrack2Hz};
    const std::string input = dir_.file("two_tones.mpg");
    ASSERT_EQ(mksample::write_sample(song, input), "");
    // Stream 0 is the DVD navigation data, 1 the video, 2 the track.
    const std::string output = dir_.file("swapped.mpg");
    // Each -map_channel names file, stream and channel, and their order gives the output channels:
    // 0.2.1 puts the right channel on the left, then 0.2.0 the left on the right.
    ASSERT_EQ(convert({"-i", input, "-y", "-target", "pal-vcd", "-map", "0:a", "-map", "0:v", "-map_channel", "0.2.1",
                       "-map_channel", "0.2.0", output}),
              0);
    Expected e;
    // With no audio options in the vector, the 224000 bits a second and 44100 Hz are those of the
    // VCD target.
    e.audio = {ExpectedAudio{"mp2", 44100, 2, 224000, {kTrack2Hz, kTrack1Hz}}};
    e.video = ExpectedVideo{"mpeg1video", 352, 288, {25, 1}, {4, 3}};
    e.duration = 1.0;
    EXPECT_TRUE(output_matches(output, e));
}

TEST_F(TranscodeOptions, MonoTracksWithTheFourChannelPanFailCleanly)
{
    mksample::SampleSpec song = karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 2, 1.0);
    for (auto& track : song.audio) {
        track.channels = 1;
        // There is one tone per channel, so the list shrinks along with the channel count.
        track.tones_hz.resize(1);
    }
    const std::string input = dir_.file("mono.mpg");
    ASSERT_EQ(mksample::write_sample(song, input), "");
    const std::string output = dir_.file("mono_out.mpg");
    LogCapture log;
    // Merging two mono tracks gives only channels c0 and c1, while the pan also reads c2 and c3.
    // The graph cannot be set up, and the log has to name the first channel that is lacking.
    const int status = convert({"-i", input, "-y", "-target", "pal-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100",
                                "-aspect", "4:3", "-filter_complex", kMergeTrack1Left, "-map", "[aout]", "-map", "0:v",
                                output});
    EXPECT_LT(status, 0);
    EXPECT_TRUE(log.contains("pan takes input channel c2, but its input has only 2 channel(s)", AV_LOG_ERROR))
        << log.text(AV_LOG_ERROR);
    std::error_code error;
    const auto size = std::filesystem::file_size(output, error);
    // A missing file and an empty one are both accepted. The error is tested first because the
    // size means nothing once the call has failed.
    EXPECT_TRUE(error || size == 0) << "a failed conversion left " << size << " bytes";
}

TEST_F(TranscodeOptions, AWriteFailureFailsTheRunButNotTheNextOne)
{
    LogCapture log;
    // This device opens normally and refuses each write for lack of space, so the run gets through
    // its set-up and fails only when packets are written.
    EXPECT_EQ(convert(pal_dvd(pal_, "/dev/full", {"-t", "0.5"})), -2);
    EXPECT_TRUE(log.contains("av_interleaved_write_frame(): No space left on device", AV_LOG_ERROR)) << log.text();
    EXPECT_TRUE(log.has(AV_LOG_INFO, "Conversion failed!\n"));

    const std::string output = dir_.file("after.mpg");
    // The same process converts again, so anything the failed run left in the engine's global
    // state would show here.
    EXPECT_EQ(convert(pal_dvd(pal_, output, {"-t", "0.5"})), 0);
    EXPECT_TRUE(output_matches(output, pal_expected(0.5)));
}

TEST_F(TranscodeOptions, ATruncatedInputConvertsWhatIsThere)
{
    const std::string whole = read_file(pal_);
    const std::string input = dir_.file("truncated.mpg");
    {
        // The inner block closes the file, and so flushes it, before the engine opens it.
        std::ofstream out(input, std::ios::binary);
        // The first 60% of the bytes, likely ending in the middle of a packet. Bytes are not
        // spread evenly over time, so the bounds below lie loosely around the 1.2 s that 60% of
        // two seconds would give.
        out.write(whole.data(), static_cast<std::streamsize>(whole.size() * 6 / 10));
    }
    const std::string output = dir_.file("from_truncated.mpg");
    // An input that breaks off is no failure: the run returns 0 and the output has to be readable.
    ASSERT_EQ(convert(pal_dvd(input, output, {})), 0);
    const OutputFacts facts = inspect_output(output);
    ASSERT_EQ(facts.error, "");
    const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_GT(video->duration, 0.6);
    EXPECT_LT(video->duration, 1.8);
    const mksample::ChannelTones tones = mksample::dominant_frequencies(output, 0, 0.5);
    ASSERT_EQ(tones.error, "");
    ASSERT_EQ(tones.dominant_hz.size(), 2u);
    EXPECT_NEAR(tones.dominant_hz[0], kTrack1Hz, 15);
    EXPECT_NEAR(tones.dominant_hz[1], kTrack2Hz, 35);
}

// The first pass leaves the video encoder's statistics in the log file of the
// video's output stream (the first on a DVD); the second reads them.
TEST_F(TranscodeOptions, TwoPassesShareTheirLogFile)
{
    const std::string prefix = dir_.file("passlog");
    const std::string first = dir_.file("pass1.mpg");
    ASSERT_EQ(convert(pal_dvd(pal_, first, {"-pass", "1", "-passlogfile", prefix})), 0);
    const std::string stats = read_file(prefix + "-0.log");
    // Each picture's record in the statistics starts with its input number, so "in:0 " shows that
    // the first picture was logged.
    EXPECT_NE(stats.find("in:0 "), std::string::npos) << "no per-picture statistics:\n" << stats.substr(0, 200);

    const std::string second = dir_.file("pass2.mpg");
    LogCapture log;
    ASSERT_EQ(convert(pal_dvd(pal_, second, {"-pass", "2", "-passlogfile", prefix})), 0) << log.text(AV_LOG_WARNING);
    EXPECT_TRUE(output_matches(second, pal_expected(2.0)));
    // Comparing the whole text shows that the second pass neither adds to the file nor writes it
    // anew.
    EXPECT_EQ(read_file(prefix + "-0.log"), stats) << "the second pass only reads";
}

// -re reads the input no faster than it plays.
TEST_F(TranscodeOptions, RealTimeReadingTakesAtLeastTheSongsLength)
{
    const std::string output = dir_.file("paced.mpg");
    // Pacing belongs to the input, so it has to stand before -i.
    std::vector<std::string> args{"-re"};
    const std::vector<std::string> rest = pal_dvd(pal_, output, {});
    args.insert(args.end(), rest.begin(), rest.end());
    // A steady clock, so that setting the system time during the run cannot change the result.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(convert(args), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only a lower bound, so a slow machine cannot fail it. It lies below 2 s because reading
    // finishes once the last packet is due, before that packet has played out.
    EXPECT_GE(seconds, 1.8);
    EXPECT_TRUE(output_matches(output, pal_expected(2.0)));
}

}  // namespace
}  // namespace cantora::test
