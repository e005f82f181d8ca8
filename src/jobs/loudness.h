// How loud a track is, as a KTV box plays it: one channel on both speakers.
#pragma once

#include <span>

namespace cantora::jobs {

struct Loudness {
    double integrated_lufs = -70;  // gated integrated loudness; -70 and below: silence
    double true_peak_dbtp = -120;  // the highest peak between samples too
};

// Integrated loudness (ITU-R BS.1770: K-weighting, 400 ms blocks every
// 100 ms, absolute gate at -70 LUFS, relative gate 10 LU down) and true peak
// (4x oversampled) of one channel at rate Hz, measured as dual mono: the same
// signal on two channels.
Loudness measure_dual_mono(std::span<const float> samples, int rate);

}  // namespace cantora::jobs
