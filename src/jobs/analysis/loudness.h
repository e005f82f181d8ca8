// How loud a track is, as a KTV box plays it: one channel on both speakers,
// or a whole track on its channels.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace cantora::jobs {

struct Loudness {
    double integrated_lufs = -70;  // gated integrated loudness; -70 and below: silence
    double true_peak_dbtp = -120;  // the highest peak between samples too
};

// Integrated loudness (ITU-R BS.1770: K-weighting, 400 ms blocks every
// 100 ms, absolute gate at -70 LUFS, relative gate 10 LU down) and true peak
// (4x oversampled) of planar audio fed a piece at a time. Each channel has
// its weight in the sum: 1 for a front channel, 1.41 for a surround one, 0
// for the low-frequency one, and 2 for one channel played as dual mono (the
// same signal on two speakers).
class LoudnessMeter {
public:
    LoudnessMeter(int rate, std::vector<double> channel_weights);

    // planes: one pointer per channel, count samples each.
    void add(const float* const* planes, std::size_t count);
    Loudness result() const;
    // Samples that come before the audio to measure (another meter's): they
    // set the filters and the peaks between the samples around the first
    // one measured, and nothing else.
    void prime(const float* const* planes, std::size_t count);
    // What a meter of the same channels measured of the audio that follows
    // (measured apart, at the same time, primed with this meter's last
    // samples): its 100 ms steps after this meter's whole ones, a last part
    // step of this one left out; the peaks between this meter's last samples
    // are the later's.
    void append(const LoudnessMeter& later);

private:
    static constexpr int kTaps = 12;  // per side of the interpolation between two samples

    struct Biquad {
        double b0, b1, b2, a1, a2;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        double operator()(double x);
    };
    struct Channel {
        double weight = 1;
        std::array<Biquad, 2> k_weighting;
        std::vector<float> history;  // the last samples, for the peaks between them
        double peak = 0;
    };
    // The samples through the two K-weighting stages, into out.
    static void k_weight(std::array<Biquad, 2>& stages, const float* samples, std::size_t count, double* out);
    void add_true_peaks(Channel& channel, const float* samples, std::size_t count);
    double peak_between(const Channel& channel, std::size_t at) const;

    int rate_;
    std::size_t step_;  // 100 ms
    std::vector<Channel> channels_;
    std::vector<double> weighted_;   // the K-weighted samples of a piece, channel after channel
    std::vector<double> step_sums_;  // weighted squares of the K-weighted signal per 100 ms
    double sum_ = 0;
    std::size_t in_step_ = 0;
};

// One channel at rate Hz, measured as dual mono.
Loudness measure_dual_mono(std::span<const float> samples, int rate);

}  // namespace cantora::jobs
