// Pictures in, pictures out: a song converted at its own rate keeps every
// picture, the last one included, while a rate conversion drops or repeats
// only what the rates demand; and two songs joined end to end (the second's
// timestamps starting again) come out as one song as long as both, without a
// picture standing still at the joint.
#include "engine/transcode_e2e.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cantora::test {
namespace {

constexpr AVRational kPal{25, 1};

mksample::SampleSpec pal_song(double seconds)
{
    return karaoke_song(720, 576, kPal, {64, 45}, "mpeg2video", 2, seconds);
}

// What the batch runs for a song with two tracks, between the input and the
// output path.
std::vector<std::string> batch_vector(const char* target)
{
    return {"-target", target,        "-c:a", "mp2",  "-b:a", "320k",          "-ar",   "44100", "-aspect",
            "4:3",     "-filter_complex", kMergeTrack1Left, "-map", "[aout]", "-map", "0:v"};
}

std::vector<std::string> engine_arguments(const std::string& input, const std::vector<std::string>& vector,
                                          const std::string& output)
{
    std::vector<std::string> args{"-i", input, "-y"};
    args.insert(args.end(), vector.begin(), vector.end());
    args.push_back(output);
    return args;
}

TEST(PictureCount, EveryPictureOfTheSongComesOut)
{
    struct Case {
        const char* name;
        int pictures;  // at 25 frame/s
        std::vector<std::string> vector;
        AVRational output_rate;
        std::int64_t expected;
        int repeated_in_a_row;  // pictures the conversion may repeat one after another
    };
    const Case cases[] = {
        {"pal_dvd", 250, {"-target", "pal-dvd"}, kPal, 250, 0},
        {"pal_dvd_batch", 250, batch_vector("pal-dvd"), kPal, 250, 0},
        {"pal_vcd", 250, {"-target", "pal-vcd"}, kPal, 250, 0},
        {"pal_vcd_batch", 250, batch_vector("pal-vcd"), kPal, 250, 0},
        // A count that leaves the last group of pictures another length.
        {"pal_dvd_batch_251", 251, batch_vector("pal-dvd"), kPal, 251, 0},
        // 10 s at 30000/1001 frame/s are 299.7 pictures: the conversion
        // repeats about one picture in five, never two in a row, and the
        // last picture's share rounds the count up.
        {"ntsc_dvd_batch", 250, batch_vector("ntsc-dvd"), {30000, 1001}, 300, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.file(std::to_string(c.pictures) + ".mpg");
        if (!std::filesystem::exists(input)) {
            ASSERT_TRUE(write_song(pal_song(c.pictures / av_q2d(kPal)), input));
        }
        const std::string output = dir.file(std::string(c.name) + ".mpg");
        ASSERT_EQ(convert(engine_arguments(input, c.vector, output)), 0);
        const OutputFacts facts = inspect_output(output);
        ASSERT_EQ(facts.error, "");
        const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(av_cmp_q(video->frame_rate, c.output_rate), 0);
        EXPECT_EQ(video->frames, c.expected);
        EXPECT_NEAR(video->longest_still, c.repeated_in_a_row / av_q2d(c.output_rate), 1e-6);
    }
}

// The song's bytes up to a little way into picture `picture` (from 0) of
// group of pictures `group` (from 0): a song cut short mid-GOP.
std::string cut_mid_gop(const std::string& song, int group, int picture)
{
    auto find_code = [&](unsigned char code, std::size_t from, int skip) {
        const std::string start{'\0', '\0', '\1', static_cast<char>(code)};
        std::size_t at = song.find(start, from);
        for (; skip > 0 && at != std::string::npos; --skip)
            at = song.find(start, at + start.size());
        return at;
    };
    const std::size_t gop = find_code(0xB8, 0, group);
    const std::size_t cut = gop == std::string::npos ? gop : find_code(0x00, gop, picture);
    return cut == std::string::npos ? std::string() : song.substr(0, cut + 100);
}

double video_seconds(const std::string& path)
{
    const OutputFacts facts = inspect_output(path);
    const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
    return facts.error.empty() && video ? video->duration : -1;
}

TEST(PictureCount, JoinedSongsPlayWhole)
{
    struct Case {
        const char* name;
        double first_seconds;
        int cut_group;  // -1: the first song whole
        const char* target;
    };
    const Case cases[] = {
        // 250 pictures: the last group holds 10 of 12.
        {"whole_dvd", 10.0, -1, "pal-dvd"},
        {"cut_mid_gop_dvd", 10.0, 15, "pal-dvd"},
        {"cut_mid_gop_vcd", 10.0, 8, "pal-vcd"},
        {"short_cut_mid_gop_dvd", 3.0, 3, "pal-dvd"},
    };
    constexpr double kSecondSeconds = 6.0;
    TempDir dir;
    const std::string second = dir.file("second.mpg");
    ASSERT_TRUE(write_song(pal_song(kSecondSeconds), second));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = dir.file(std::string(c.name) + "_first.mpg");
        ASSERT_TRUE(write_song(pal_song(c.first_seconds), first));
        if (c.cut_group >= 0) {
            const std::string cut = cut_mid_gop(read_file(first), c.cut_group, 5);
            ASSERT_FALSE(cut.empty());
            write_file(first, cut);
        }
        const std::string joined = dir.file(std::string(c.name) + ".mpg");
        write_file(joined, read_file(first) + read_file(second));
        const double expected = video_seconds(first) + video_seconds(second);

        const std::string output = dir.file(std::string(c.name) + "_out.mpg");
        ASSERT_EQ(convert(engine_arguments(joined, batch_vector(c.target), output)), 0);
        const OutputFacts facts = inspect_output(output);
        ASSERT_EQ(facts.error, "");
        const StreamFacts* video = facts.first(AVMEDIA_TYPE_VIDEO);
        const StreamFacts* audio = facts.first(AVMEDIA_TYPE_AUDIO);
        ASSERT_TRUE(video && audio);
        EXPECT_NEAR(video->duration, expected, 0.5);
        EXPECT_NEAR(audio->duration, expected, 0.5);
        EXPECT_LE(video->longest_still, 1.0);
    }
}

}  // namespace
}  // namespace cantora::test
