/*
 * Builds the specs of short test songs as plain values, which a caller may alter before writing;
 * the small song is itself the PAL one altered, and the tone function fits a track's signal.
 */
#include "sample_media.h"

#include <cmath>
#include <numbers>

namespace cantora::test {

namespace {
mksample::AudioTrackSpec stereo_mp2()
{
    mksample::AudioTrackSpec track;
    track.codec = "mp2";
    track.sample_rate = 48000;
    track.channels = 2;
    return track;
}
}  // namespace

mksample::SampleSpec pal_dvd_song()
{
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{"mpeg2video", 720, 576, {25, 1}, {64, 45}}};
    spec.audio = {stereo_mp2(), stereo_mp2()};
    spec.format = "dvd";
    spec.duration_seconds = 1.0;
    return spec;
}

mksample::SampleSpec ntsc_4x3_song()
{
    mksample::SampleSpec spec;
    // 30000/1001 is about 29.97 frames a second; 720/480 × 8/9 gives the 4:3 picture.
    spec.videos = {mksample::VideoSpec{"mpeg2video", 720, 480, {30000, 1001}, {8, 9}}};
    spec.audio = {stereo_mp2()};
    spec.format = "dvd";
    spec.duration_seconds = 1.0;
    return spec;
}

mksample::SampleSpec mpeg1_vcd_song()
{
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{"mpeg1video", 352, 288, {25, 1}, {1, 1}}};
    auto track = stereo_mp2();
    track.sample_rate = 44100;
    spec.audio = {track};
    spec.format = "vcd";
    spec.duration_seconds = 1.0;
    return spec;
}

std::function<double(int, std::int64_t, int)> level_signal(double peak_dbfs, bool bursts)
{
    // Decibels to linear amplitude: -20 gives 0.1.
    const double amplitude = std::pow(10.0, peak_dbfs / 20);
    // Captured by value, since the returned function outlives this call.
    return [amplitude, bursts](int, std::int64_t n, int rate) {
        const auto sine = [&](double hz) {
            // Only the fraction of a cycle reaches the sine, so precision holds for large n.
            return std::sin(2 * std::numbers::pi * std::fmod(static_cast<double>(n) * hz / rate, 1.0));
        };
        double value = amplitude * sine(1000);
        // Integer division: at 48000 the burst is samples 0 to 11 of each second, past the 3 kHz
        // crest at sample 4.
        if (bursts && n % rate < rate / 4000)
            value += std::pow(10.0, -1.5 / 20) * sine(3000);
        return value;
    };
}

mksample::SampleSpec small_two_track_song(double seconds)
{
    mksample::SampleSpec spec = pal_dvd_song();
    // Only the frame size shrinks; the 64/45 sample aspect stays.
    spec.videos[0].width = 352;
    spec.videos[0].height = 288;
    spec.duration_seconds = seconds;
    return spec;
}

}  // namespace cantora::test
