// End-to-end conversions of generated songs with the vectors the batch
// builds: disc formats, sizes, aspects, track mapping onto the channels.
#include "engine/transcode_e2e.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cantora::test {
namespace {

// Converts a table of generated songs and checks each result by decoding it. A row pairs a song
// and the options of one job with the streams the output must hold. For each row the test writes
// the song, puts the input and -y before the options and the output path after them, converts in
// this process and hands the file to output_matches. The rows share one temporary directory and
// their names become file names, so the names have to differ.
struct WorkedVector {
    const char* name;
    mksample::SampleSpec song;
    std::vector<std::string> options;  // between the input and the output path
    Expected expected;
};

// The order of the tones is the order of the channels, so swapping the arguments tests the
// opposite merge. The other fields keep their defaults, 44100 Hz, two channels and 320000 bits a
// second, which agree with the -ar and -b:a in the vectors.
ExpectedAudio mp2_stereo(double left, double right)
{
    ExpectedAudio audio;
    audio.tones = {left, right};
    return audio;
}

mksample::SampleSpec ac3_tracks(mksample::SampleSpec song)
{
    for (mksample::AudioTrackSpec& track : song.audio)
        track.codec = "ac3";
    return song;
}

// Only the start moves: a 2 s song starting at 7.5 s must still come out 2 s long.
mksample::SampleSpec starting_at(mksample::SampleSpec song, double seconds)
{
    song.start_offset_seconds = seconds;
    return song;
}

TEST(TranscodeEndToEnd, WorkedVectorsGiveCompliantStreams)
{
    // The sample aspects are chosen to give a whole display aspect: 720x576 at 64:45 is
    // 46080:25920, or 16:9, and 352x288 at 12:11 is 4:3.
    const WorkedVector vectors[] = {
        {"pal_dvd_16x9_track1_left",
         karaoke_song(720, 576, {25, 1}, {64, 45}),
         {"-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-filter_complex",
          kMergeTrack1Left, "-map", "[aout]", "-map", "0:v"},
         {{mp2_stereo(kTrack1Hz, kTrack2Hz)}, ExpectedVideo{"mpeg2video", 720, 576, {25, 1}, {16, 9}}}},
        {"ntsc_vcd_4x3_track2_left",
         karaoke_song(720, 480, {30000, 1001}, {8, 9}),
         {"-target", "ntsc-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "4:3", "-filter_complex",
          kMergeTrack2Left, "-map", "[aout]", "-map", "0:v"},
         {{mp2_stereo(kTrack2Hz, kTrack1Hz)}, ExpectedVideo{"mpeg1video", 352, 240, {30000, 1001}, {4, 3}}}},
        {"pal_vcd_one_track",
         karaoke_song(352, 288, {25, 1}, {12, 11}, "mpeg1video", 1),
         {"-target", "pal-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "4:3", "-map", "0:a", "-map",
          "0:v"},
         {{mp2_stereo(kTrack1Hz, kTrack1Hz)}, ExpectedVideo{"mpeg1video", 352, 288, {25, 1}, {4, 3}}}},
        {"ntsc_dvd_keep_tracks",
         karaoke_song(720, 480, {30000, 1001}, {32, 27}),
         {"-target", "ntsc-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-map", "0:a",
          "-map", "0:v"},
         {{mp2_stereo(kTrack1Hz, kTrack1Hz), mp2_stereo(kTrack2Hz, kTrack2Hz)},
          ExpectedVideo{"mpeg2video", 720, 480, {30000, 1001}, {16, 9}}}},
        // What KTV libraries hold besides: AC-3 tracks, and timestamps that
        // begin long after zero.
        {"ac3_tracks", ac3_tracks(karaoke_song(720, 576, {25, 1}, {64, 45})),
         {"-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-filter_complex",
          kMergeTrack1Left, "-map", "[aout]", "-map", "0:v"},
         {{mp2_stereo(kTrack1Hz, kTrack2Hz)}, ExpectedVideo{"mpeg2video", 720, 576, {25, 1}, {16, 9}}}},
        {"late_start", starting_at(karaoke_song(720, 576, {25, 1}, {64, 45}), 7.5),
         {"-target", "pal-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "4:3", "-filter_complex",
          kMergeTrack2Left, "-map", "[aout]", "-map", "0:v"},
         {{mp2_stereo(kTrack2Hz, kTrack1Hz)}, ExpectedVideo{"mpeg1video", 352, 288, {25, 1}, {4, 3}}}},
    };
    TempDir dir;
    for (const WorkedVector& v : vectors) {
        SCOPED_TRACE(v.name);
        const std::string input = dir.file(std::string(v.name) + "_in.mpg");
        const std::string output = dir.file(std::string(v.name) + "_out.mpg");
        // An empty string means the song was written. A failure here or in convert ends the test,
        // while a mismatch in the output lets the later rows run.
        ASSERT_EQ(mksample::write_sample(v.song, input), "");
        std::vector<std::string> args{"-i", input, "-y"};
        args.insert(args.end(), v.options.begin(), v.options.end());
        args.push_back(output);
        ASSERT_EQ(convert(args), 0);
        Expected expected = v.expected;
        // The length comes from the song, so a row that generates a longer one needs no second
        // number.
        expected.duration = v.song.duration_seconds;
        EXPECT_TRUE(output_matches(output, expected));
    }
}

}  // namespace
}  // namespace cantora::test
