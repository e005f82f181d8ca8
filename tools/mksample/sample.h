// Synthetic KTV program streams for tests, benchmarks and the demo.
//
// Everything is written with the FFmpeg library API. The same spec always
// gives the same bytes. A video stream shows a moving picture so encoders do
// real work; every audio channel carries a sine tone of its own frequency, so
// a test can tell which track ended up on which channel.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cantora::mksample {

struct Rational {
    int num = 0;
    int den = 1;
};

struct VideoSpec {
    std::string codec = "mpeg2video";  // mpeg2video, mpeg1video, mpeg4, h264 (when an encoder exists)
    int width = 720;
    int height = 576;
    Rational frame_rate{25, 1};
    Rational sample_aspect{64, 45};
};

struct AudioTrackSpec {
    std::string codec = "mp2";  // mp2 or ac3
    int sample_rate = 48000;
    int channels = 2;            // 1, 2 or 6
    std::vector<double> tones_hz;  // one per channel; missing ones get distinct defaults
};

struct SampleSpec {
    std::vector<VideoSpec> videos{VideoSpec{}};  // empty: no video; two: two video streams
    std::vector<AudioTrackSpec> audio;
    std::string format = "dvd";                  // dvd, vob, mpeg, vcd (a container short name)
    double duration_seconds = 2.0;
    double start_offset_seconds = 0.0;           // timestamps begin this late
};

// Writes the sample to path. Returns an empty string on success, else a
// message saying what failed.
std::string write_sample(const SampleSpec& spec, const std::string& path);

}  // namespace cantora::mksample
