// Finds the dominant frequency of each channel of an audio stream in a file.
#pragma once

#include <string>
#include <vector>

namespace cantora::mksample {

struct ChannelTones {
    std::string error;               // empty on success
    int sample_rate = 0;
    std::vector<double> dominant_hz; // one per channel, in channel order
};

// Decodes up to max_seconds of the audio_index-th audio stream (counting audio
// streams only, from 0), after its first skip_seconds, and reports the
// strongest frequency on each channel (0 for a silent channel).
ChannelTones dominant_frequencies(const std::string& path, int audio_index, double max_seconds = 2.0,
                                  double skip_seconds = 0.0);

}  // namespace cantora::mksample
