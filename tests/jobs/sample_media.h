// Songs for the job tests, written by the test-media generator (write_song).
#pragma once

#include "mksample/sample.h"
#include "support/files.h"

#include <filesystem>
#include <string>

namespace cantora::test {

// MPEG-2 720×576, sample aspect 64/45 (16:9), two stereo MP2 tracks, "dvd".
mksample::SampleSpec pal_dvd_song();
// pal_dvd_song at 352×288 lasting seconds: quick to write, for tests of its audio.
mksample::SampleSpec small_two_track_song(double seconds);
// MPEG-2 720×480, sample aspect 8/9 (4:3), one stereo MP2 track, "dvd".
mksample::SampleSpec ntsc_4x3_song();
// MPEG-1 352×288, square pixels, one stereo MP2 track, "vcd".
mksample::SampleSpec mpeg1_vcd_song();

// Changes the current folder for one scope.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~CurrentDirectory() { std::filesystem::current_path(previous_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

}  // namespace cantora::test
