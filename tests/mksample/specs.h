// Short ways to write the specs of the mksample tests.
#pragma once

#include "mksample/sample.h"

#include <string>
#include <utility>
#include <vector>

namespace cantora::mksample::test {

inline AudioTrackSpec audio(std::string codec, int rate, int channels, std::vector<double> tones = {})
{
    AudioTrackSpec a;
    a.codec = std::move(codec);
    a.sample_rate = rate;
    a.channels = channels;
    a.tones_hz = std::move(tones);
    return a;
}

}  // namespace cantora::mksample::test
