// Songs for the UI tests, written by the test-media generator (write_song):
// short, small pictures, so that a real conversion to VCD takes a moment only.
#pragma once

#include "mksample/sample.h"
#include "support/files.h"

namespace cantora::test {

// MPEG-1 352×288, two stereo MP2 tracks, "mpeg" program stream.
inline mksample::SampleSpec ktv_song(double seconds)
{
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{"mpeg1video", 352, 288, {25, 1}, {1, 1}}};
    mksample::AudioTrackSpec track;
    track.codec = "mp2";
    track.sample_rate = 44100;
    track.channels = 2;
    spec.audio = {track, track};
    spec.format = "mpeg";
    spec.duration_seconds = seconds;
    return spec;
}

// The same with a video codec the probe rejects.
inline mksample::SampleSpec mpeg4_song()
{
    mksample::SampleSpec spec = ktv_song(1.0);
    spec.videos[0].codec = "mpeg4";
    return spec;
}

}  // namespace cantora::test
