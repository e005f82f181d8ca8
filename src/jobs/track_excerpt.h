// Two audio tracks of a song, decoded side by side for analysis: which one
// carries the singer.
#pragma once

#include <string>
#include <vector>

namespace cantora::jobs {

struct TrackExcerpt {
    std::vector<float> first;   // mono, at the rate asked for
    std::vector<float> second;  // the same span of time as first
    std::string error;          // why nothing could be decoded; empty otherwise
};

// Decodes up to seconds from the middle of the song (the whole song when it
// is shorter) of the tracks at the given audio indexes (the demuxer's order,
// "0:a:N"), in one demuxing pass, each down-mixed to mono float at rate Hz,
// both cut to start at the same moment and to the same length.
TrackExcerpt decode_track_excerpt(const std::string& narrow_path, int first_audio, int second_audio, double seconds,
                                  int rate);

}  // namespace cantora::jobs
