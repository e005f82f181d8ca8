#include "jobs/tasks/input_probe.h"

#include "sample_media.h"
#include "support/temp_dir.h"

#include "engine/ffmpeg_ptr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace cantora::jobs {
namespace {

using test::TempDir;

struct ProbeCase {
    const char* name;
    std::function<testing::AssertionResult(const std::string& path)> make;
    ProbeRejection rejection;
    int video_streams;
    int audio_streams;
    const char* label;
    // The probe's fixed line, or "" when it writes none.
    const char* message;
    const char* detail;  // the codec named for a wrong codec
};

std::function<testing::AssertionResult(const std::string&)> song(mksample::SampleSpec spec)
{
    return [spec](const std::string& path) { return test::write_song(spec, path); };
}

std::function<testing::AssertionResult(const std::string&)> bytes(std::string content)
{
    return [content](const std::string& path) {
        test::write_file(path, content);
        return testing::AssertionSuccess();
    };
}

mksample::SampleSpec two_videos(const char* first_codec, const char* second_codec)
{
    mksample::SampleSpec spec = test::pal_dvd_song();
    spec.format = "mpeg";
    // The first has another aspect, so the label shows which stream was measured.
    spec.videos = {mksample::VideoSpec{first_codec, 720, 576, {25, 1}, {16, 15}},
                   mksample::VideoSpec{second_codec, 720, 576, {25, 1}, {64, 45}}};
    return spec;
}

mksample::SampleSpec mpeg4_video()
{
    mksample::SampleSpec spec = test::pal_dvd_song();
    spec.format = "mpeg";
    spec.videos = {mksample::VideoSpec{"mpeg4", 720, 576, {25, 1}, {1, 1}}};
    return spec;
}

mksample::SampleSpec audio_only()
{
    mksample::SampleSpec spec = test::pal_dvd_song();
    spec.format = "mpeg";
    spec.videos.clear();
    return spec;
}

class ProbeTable : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTable, AcceptsOnlyMpegVideoAndSaysWhy)
{
    const ProbeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("input.mpg");
    if (c.make) {
        ASSERT_TRUE(c.make(path));
    }

    std::string messages;
    const ProbeResult result = probe_file(path, [&](std::string_view line) { messages += line; });

    EXPECT_EQ(result.rejection, c.rejection) << result.reason().toStdString();
    EXPECT_EQ(messages, c.message);
    if (c.rejection == ProbeRejection::None) {
        ASSERT_TRUE(result.task);
        EXPECT_TRUE(result.reason().isEmpty());
        EXPECT_EQ(result.task->video_stream_count, c.video_streams);
        EXPECT_EQ(result.task->audio_stream_count, c.audio_streams);
        EXPECT_EQ(result.task->aspect_label.toStdString(), c.label);
        EXPECT_EQ(result.task->status, TaskStatus::Preparing);
        EXPECT_EQ(result.task->path.toStdString(), path);
        EXPECT_EQ(result.task->file_name.toStdString(), "input.mpg");
    } else {
        EXPECT_FALSE(result.task);
        EXPECT_FALSE(result.reason().isEmpty());
        if (c.detail) {
            EXPECT_EQ(result.reason().toStdString(), "video codec " + std::string(c.detail) + " is not MPEG-1/MPEG-2");
        }
    }
}

const char* const cannot_open = "Couldn't open input stream.\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProbeTable,
    testing::Values(
        ProbeCase{"Mpeg2Pal16x9", song(test::pal_dvd_song()), ProbeRejection::None, 1, 2, "16:9", "", nullptr},
        ProbeCase{"Mpeg2Ntsc4x3", song(test::ntsc_4x3_song()), ProbeRejection::None, 1, 1, "4:3", "", nullptr},
        ProbeCase{"Mpeg1Vcd", song(test::mpeg1_vcd_song()), ProbeRejection::None, 1, 1, "Other", "", nullptr},
        ProbeCase{"TwoMpeg2Videos", song(two_videos("mpeg2video", "mpeg2video")), ProbeRejection::None, 2, 2, "16:9", "",
                  nullptr},
        ProbeCase{"SecondVideoNotMpeg", song(two_videos("mpeg2video", "mpeg4")), ProbeRejection::VideoCodecNotMpeg,
                  0, 0, "", "", "mpeg4"},
        ProbeCase{"FirstVideoNotMpeg", song(two_videos("mpeg4", "mpeg2video")), ProbeRejection::VideoCodecNotMpeg,
                  0, 0, "", "", "mpeg4"},
        ProbeCase{"Mpeg4Video", song(mpeg4_video()), ProbeRejection::VideoCodecNotMpeg, 0, 0, "", "", "mpeg4"},
        ProbeCase{"AudioOnly", song(audio_only()), ProbeRejection::NoVideoStream, 0, 0, "",
                  "Didn't find a video stream.\n", nullptr},
        ProbeCase{"EmptyFile", bytes(""), ProbeRejection::CannotOpen, 0, 0, "", cannot_open, nullptr},
        ProbeCase{"TextFile", bytes("Title: 月亮代表我的心\nSinger: someone\n"), ProbeRejection::CannotOpen, 0, 0,
                  "", cannot_open, nullptr},
        ProbeCase{"MissingFile", nullptr, ProbeRejection::CannotOpen, 0, 0, "", cannot_open, nullptr}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// The streams of a file as the library lists them, video ones marked.
std::vector<bool> video_flags(const std::string& path)
{
    std::vector<bool> flags;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return flags;
    const engine::InputContextPtr context(raw);
    if (avformat_find_stream_info(context.get(), nullptr) >= 0)
        for (unsigned i = 0; i < context->nb_streams; ++i)
            flags.push_back(context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO);
    return flags;
}

// The last video stream is the one recorded and measured.
TEST(Probe, RecordsTheLastVideoStream)
{
    TempDir dir;
    const std::string path = dir.file("two.mpg");
    ASSERT_TRUE(test::write_song(two_videos("mpeg2video", "mpeg2video"), path));
    const std::vector<bool> flags = video_flags(path);
    int last_video = -1;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i])
            last_video = static_cast<int>(i);

    const ProbeResult result = probe_file(path, nullptr);
    ASSERT_TRUE(result.task) << result.reason().toStdString();
    EXPECT_EQ(result.task->video_stream_index, last_video);
    EXPECT_EQ(result.task->aspect_label.toStdString(), "16:9");
}

// Names a user can give a song: Chinese titles with spaces and brackets,
// and names that look like another protocol of the library. Each is read from
// disk, by a relative path too, and recorded with its absolute path.
TEST(Probe, ReadsAnyNameAsALocalFile)
{
    TempDir dir;
    // A file that a misread "concat:" name would pick up instead.
    ASSERT_TRUE(test::write_song(audio_only(), dir.file("a.mpg")));
    const char* const names[] = {"月亮代表我的心 (现场版) 邓.mpg", "concat:a.mpg|a.mpg", "http:song.mpg",
                                 "file:song.mpg", "-y.mpg"};
    test::CurrentDirectory here(dir.path());
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file(name)));
        for (const std::string& given : {dir.file(name), std::string(name)}) {
            const ProbeResult result = probe_file(given, nullptr);
            ASSERT_TRUE(result.accepted()) << given << ": " << result.reason().toStdString();
            EXPECT_EQ(result.task->path.toStdString(), dir.file(name));
            EXPECT_EQ(result.task->file_name.toStdString(), name);
            EXPECT_EQ(result.task->aspect_label.toStdString(), "16:9");
        }
    }
}

// A name that is not UTF-8 could not be handed to the engine again; it is
// refused even though the file exists.
TEST(Probe, RefusesANameThatIsNotUtf8)
{
    TempDir dir;
    const std::string path = dir.file("song\xff.mpg");
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), path));
    std::string messages;
    const ProbeResult result = probe_file(path, [&](std::string_view line) { messages += line; });
    EXPECT_EQ(result.rejection, ProbeRejection::CannotOpen);
    EXPECT_EQ(messages, cannot_open);
}

// Runs work on a thread of its own. Should it wait on the FIFO fifo, a
// writer that comes and goes at once lets it go on, so the test fails
// instead of hanging.
template <typename Work>
auto without_waiting_on(const std::string& fifo, Work work)
{
    auto running = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool said = false;
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() < deadline)
            continue;
        if (!std::exchange(said, true))
            ADD_FAILURE() << "waited on the FIFO " << fifo;
        if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
            ::close(writer);
    }
    return running.get();
}

// A FIFO among the songs would block the probe for as long as nobody writes
// to it; a device or a folder is no song either. Each is refused unopened,
// with the line of a file that cannot be opened, and the song beside them
// still goes in.
TEST(Probe, RefusesWhatIsNotARegularFileWithoutOpeningIt)
{
    TempDir dir;
    const std::string fifo = dir.file("pipe.mpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir.file("link to pipe.mpg"));
    std::filesystem::create_directories(dir.file("folder.mpg"));
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file("song.mpg")));

    const std::string not_songs[] = {fifo, dir.file("link to pipe.mpg"), "/dev/null", dir.file("folder.mpg")};
    for (const std::string& path : not_songs) {
        SCOPED_TRACE(path);
        std::string messages;
        const ProbeResult result = without_waiting_on(
            fifo, [&] { return probe_file(path, [&](std::string_view line) { messages += line; }); });
        EXPECT_EQ(result.rejection, ProbeRejection::NotRegularFile);
        EXPECT_EQ(result.reason().toStdString(), "not a regular file");
        EXPECT_FALSE(result.task);
        EXPECT_EQ(messages, cannot_open);
    }
    const ProbeResult song = probe_file(dir.file("song.mpg"), nullptr);
    EXPECT_TRUE(song.accepted()) << song.reason().toStdString();
}

}  // namespace
}  // namespace cantora::jobs
