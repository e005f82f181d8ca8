// How loud a song's audio comes out of its conversion, and the one gain
// that brings it to a target.
//
// The song's tracks are decoded and run through the audio part of the
// song's vector (a filter graph whose inputs are labelled "0:a:N", as in an
// engine vector) at the output's sample rate, and each output measured as a
// KTV box plays it: the two merged tracks ("aout") channel by channel as
// dual mono, one channel per track; any other output (a track of its own)
// over its channels.
#pragma once

#include "jobs/analysis/loudness.h"
#include "jobs/analysis/track_excerpt.h"

#include <functional>
#include <string>
#include <vector>

namespace cantora::jobs {

struct SongLoudness {
    std::vector<Loudness> tracks;  // one per measured track, in output order
    std::string error;             // why nothing could be measured; empty otherwise
};

// Asked between packets; true ends the measurement with the error "stopped".
using StopAsked = std::function<bool()>;

// chain: filters appended to each output before it is measured (a gain to
// try); empty for none. stopped is asked once per packet read. excerpt, when
// given, gathers the singer's excerpt from the same reading of the song.
// A long song is measured in two parts side by side, each read once.
SongLoudness measure_song_loudness(const std::string& narrow_path, const std::string& graph, const std::string& chain,
                                   int rate, const StopAsked& stopped = {}, ExcerptCollector* excerpt = nullptr);

struct LoudnessPlan {
    std::vector<Loudness> tracks;  // as the song is
    double gain_db = 0;            // for every track
    bool limit = false;            // the peaks need holding below -1 dBTP
    double reached_lufs = -70;     // the louder track once the gain (and limiter) are applied
    std::string error;
};

// The gain that brings the louder track to target_lufs, applied to both so
// that their balance stays; with the limiter when the true peak would pass
// -1 dBTP, its loss of loudness made up by measuring again. A silent song
// keeps its level. excerpt as for measure_song_loudness, from its first pass.
LoudnessPlan plan_song_loudness(const std::string& narrow_path, const std::string& graph, int rate,
                                double target_lufs, const StopAsked& stopped = {},
                                ExcerptCollector* excerpt = nullptr);

// The filters that apply the gain, and, with limit, hold the true peaks
// below -1 dBTP with one gain for all channels (checked at four times the
// rate, so that peaks between samples count), back at rate Hz.
std::string loudness_chain(double gain_db, bool limit, int rate);

// One line for the song's log: "loudness: track 1 -20.3 LUFS (peak -3.2
// dBTP), track 2 -24.0 LUFS (peak -5.0 dBTP); gain +4.3 dB to -16.0 LUFS".
std::string describe(const LoudnessPlan& plan, double target_lufs);

}  // namespace cantora::jobs
