// Songs for the job tests, written by the test-media generator (write_song).
#pragma once

#include "mksample/sample.h"
#include "support/files.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace cantora::test {

// MPEG-2 720×576, sample aspect 64/45 (16:9), two stereo MP2 tracks, "dvd".
mksample::SampleSpec pal_dvd_song();
// pal_dvd_song at 352×288 lasting seconds: quick to write, for tests of its audio.
mksample::SampleSpec small_two_track_song(double seconds);
// For AudioTrackSpec::signal: a 1 kHz sine peaking at peak_dbfs on every
// channel, which reads peak_dbfs LUFS as dual mono; with bursts, also 0.25 ms
// of a 3 kHz sine peaking at -1.5 dBFS every second: peaks far above the
// song's loudness, to be held when it is made louder.
std::function<double(int, std::int64_t, int)> level_signal(double peak_dbfs, bool bursts = false);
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
