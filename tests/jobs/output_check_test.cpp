// Reading a written song back: whole songs of both disc kinds, a song cut
// short, and files that hold no song at all; also through the name of a
// descriptor the reader holds open for writing, as a song's process does.
#include "jobs/songs/output_check.h"

#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;

constexpr double kSongSeconds = 2.0;
constexpr int kSongPictures = 50;  // 2 s at 25 frames per second

mksample::SampleSpec lasting(mksample::SampleSpec song)
{
    song.duration_seconds = kSongSeconds;
    return song;
}

struct Range {
    double low, high;
};

struct ReadBackCase {
    const char* name;
    // Writes the file to read into path; the DVD song is at dvd_song.
    std::function<void(const std::string& path, const std::string& dvd_song)> make;
    bool through_descriptor;  // read as /proc/self/fd/N of a write-only descriptor
    bool error;
    int video_streams, audio_streams;
    Range pictures, seconds;
};

TEST(ReadBackOutput, FindsTheStreamsPicturesAndLengthWritten)
{
    test::TempDir dir;
    const std::string dvd_song = dir.file("dvd_song.mpg");
    ASSERT_TRUE(test::write_song(lasting(test::pal_dvd_song()), dvd_song));
    const auto copy_of = [](const std::string& path, const std::string& song) { fs::copy_file(song, path); };
    const auto generated = [](mksample::SampleSpec song) {
        return [song](const std::string& path, const std::string&) { ASSERT_TRUE(test::write_song(song, path)); };
    };
    const Range whole_pictures{kSongPictures - 1, kSongPictures + 1};
    const Range whole_seconds{kSongSeconds - 0.1, kSongSeconds + 0.1};
    const Range none{0, 0};

    const ReadBackCase cases[] = {
        {"dvd_two_tracks", copy_of, false, false, 1, 2, whole_pictures, whole_seconds},
        {"dvd_through_descriptor", copy_of, true, false, 1, 2, whole_pictures, whole_seconds},
        {"vcd", generated(lasting(test::mpeg1_vcd_song())), false, false, 1, 1, whole_pictures, whole_seconds},
        {"first_100_kB",
         [](const std::string& path, const std::string& song) {
             test::write_file(path, test::read_file(song).substr(0, 100 * 1024));
         },
         false, false, 1, 2, {1, kSongPictures - 10}, {0.01, kSongSeconds - 0.4}},
        {"empty", [](const std::string& path, const std::string&) { test::write_file(path, ""); }, false, false, 0, 0,
         none, none},
        {"random_bytes",
         [](const std::string& path, const std::string&) {
             std::mt19937 generator(20261217);
             std::string bytes(256 * 1024, '\0');
             for (char& byte : bytes)
                 byte = static_cast<char>(generator());
             test::write_file(path, bytes);
         },
         false, true, 0, 0, none, none},
        {"missing", [](const std::string&, const std::string&) {}, false, true, 0, 0, none, none},
    };
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mpg");
        c.make(path, dvd_song);

        std::string read_path = path;
        int descriptor = -1;
        if (c.through_descriptor) {
            // Where a writer that has written the whole file stands.
            descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            ASSERT_EQ(::lseek(descriptor, 0, SEEK_END), static_cast<off_t>(fs::file_size(path)));
            read_path = "/proc/self/fd/" + std::to_string(descriptor);
        }
        const WrittenStreams found = read_back_output(read_path);
        if (descriptor >= 0) {
            // The holder's descriptor still writes where it did.
            EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), static_cast<off_t>(fs::file_size(path)));
            ::close(descriptor);
        }

        EXPECT_EQ(!found.error.empty(), c.error) << found.error;
        EXPECT_EQ(found.bytes, fs::exists(path) ? static_cast<std::int64_t>(fs::file_size(path)) : 0);
        EXPECT_EQ(found.video_streams, c.video_streams);
        EXPECT_EQ(found.audio_streams, c.audio_streams);
        EXPECT_GE(found.pictures, c.pictures.low);
        EXPECT_LE(found.pictures, c.pictures.high);
        EXPECT_GE(found.seconds, c.seconds.low);
        EXPECT_LE(found.seconds, c.seconds.high);
    }
}

TEST(ReadBackOutput, RefusesWhatCouldBlock)
{
    test::TempDir dir;
    const std::string fifo = dir.file("song.mpg");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const WrittenStreams found = read_back_output(fifo);
    EXPECT_FALSE(found.error.empty());
    EXPECT_EQ(found.video_streams, 0);
}

}  // namespace
}  // namespace cantora::jobs
