// One helper for every end-to-end conversion test: make a song with the
// test-media generator, convert it with an engine argument vector in this
// process, then decode the output with the library and compare what it holds
// with what the vector asked for.
#pragma once

#include "mksample/sample.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <optional>
#include <string>
#include <vector>

namespace cantora::test {

// Two stereo MP2 tracks whose channels carry one tone per track (so a merge
// that puts the track's two channels on one side keeps a clean tone):
// track 1 440 Hz, track 2 1000 Hz.
inline constexpr double kTrack1Hz = 440.0;
inline constexpr double kTrack2Hz = 1000.0;
// The merge the job builder writes: one track's two channels on the left,
// the other's on the right.
inline constexpr const char* kMergeTrack1Left = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
inline constexpr const char* kMergeTrack2Left = "[0:a:1][0:a:0]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";

mksample::SampleSpec karaoke_song(int width, int height, AVRational rate, AVRational sample_aspect,
                                  const char* video_codec = "mpeg2video", int tracks = 2, double seconds = 2.0);

// Runs the engine with "cantora-engine" followed by args; returns its status.
int convert(const std::vector<std::string>& args);

// What decoding an output shows about one stream.
struct StreamFacts {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    std::string codec;
    int stream_id = 0;  // container id (0xC0.. audio, 0xE0.. video in program streams)
    int width = 0, height = 0;
    AVRational frame_rate{0, 1};
    AVRational sample_aspect{0, 1};
    int sample_rate = 0, channels = 0;
    std::int64_t bit_rate = 0;
    std::int64_t frames = 0;   // decoded pictures or audio frames
    std::int64_t samples = 0;  // audio
    double first_time = 0;     // seconds, of the first decoded frame
    double duration = 0;       // seconds: pictures / rate, or samples / sample rate
    int key_frames = 0;
    std::vector<double> key_frame_times;
    // The longest run of pictures that each repeat the one before, in
    // seconds at the stream's rate: how long the picture stands still.
    double longest_still = 0;
};

struct OutputFacts {
    std::string error;  // empty when the file could be read through
    std::string format;
    std::vector<StreamFacts> streams;  // in container order
    const StreamFacts* first(AVMediaType type) const;
};

OutputFacts inspect_output(const std::string& path);

// What a converted song must hold.
struct ExpectedVideo {
    std::string codec;
    int width, height;
    AVRational frame_rate;
    AVRational display_aspect;
};
struct ExpectedAudio {
    std::string codec = "mp2";
    int sample_rate = 44100;
    int channels = 2;
    std::int64_t bit_rate = 320000;
    std::vector<double> tones;  // per channel, Hz
};
struct Expected {
    std::vector<ExpectedAudio> audio;  // in output order
    std::optional<ExpectedVideo> video;
    double duration = 2.0;             // seconds of the input
    double duration_tolerance = 0.0;   // default: one output frame
};

::testing::AssertionResult output_matches(const std::string& path, const Expected& expected);

// The display aspect of a picture size and sample aspect, reduced.
AVRational display_aspect(int width, int height, AVRational sample_aspect);

}  // namespace cantora::test
