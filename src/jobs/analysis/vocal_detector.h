// Which of a KTV song's two audio tracks carries the singer.
//
// One track is the band with the singer, the other the band alone (at times
// with a quiet guide melody); which comes first differs from file to file.
// The detector compares two excerpts of the same stretch of the song: it
// aligns them, looks for sound that one track holds on top of what both
// share, and names a track only when that extra sound moves in pitch like a
// voice (a louder guitar or a guide melody in one mix also stands out). A
// pure function of the samples, callable from any thread; it answers
// Unknown rather than guess, and says why in the verdict.
#pragma once

#include <span>
#include <string>

namespace cantora::jobs {

inline constexpr int kVocalAnalysisRate = 8000;  // Hz, mono float input

enum class VocalTrack { Unknown, First, Second };  // First = track A carries the vocal

struct VocalVerdict {
    VocalTrack vocal = VocalTrack::Unknown;
    // For Unknown: "the tracks are not versions of one recording", "both
    // tracks are the same" or "undecided"; for input that cannot be judged
    // "the tracks are too short to compare", "a track is silent", "the
    // tracks hold invalid samples" (not finite) or "cannot analyse: <why>".
    // For a decision: "decided".
    std::string reason;
    // The figures, for the song's log: how well the tracks align, how much
    // they differ, which holds more of its own; then, of each track's extra
    // content, how far its pitch moves (cents a hop) and how harmonic it is.
    double peak_ratio = 0, incoherence = 0, s_energy = 0, s_all = 0;
    double mobility_a = 0, mobility_b = 0, tonal_a = 0, tonal_b = 0;
    int lag_samples = 0;  // B relative to A, as found: positive when B is late
};

// a and b: the two tracks, mono, kVocalAnalysisRate Hz, starting at the same
// time (about 30 s from the middle of the song; any lengths: the detector
// uses their common length, at most about 32 s from its middle, and trims to
// the overlap after aligning). Never throws.
VocalVerdict detect_vocal_track(std::span<const float> a, std::span<const float> b);

// One line for a log: "vocal: track 1 (pr 23.1, incoh 0.31, s_energy 0.62,
// s_all 0.55, moving 21.3/4.2, tonal 0.52/0.45)" or "vocal: unknown,
// undecided (pr …)".
std::string describe(const VocalVerdict& verdict);

}  // namespace cantora::jobs
