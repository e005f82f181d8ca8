/*
 * Measures one channel as if it played on two speakers, giving its integrated loudness and its
 * true peak. The samples take two separate paths: true_peak interpolates the raw signal, while the
 * loudness path filters it with k_weighting, sums squares per step, joins steps into overlapping
 * blocks and gates those twice. Powers stay linear until the end, and loudness_of turns them into
 * LUFS for the thresholds and the result. A signal that is empty, silent or too short for a block
 * keeps the default loudness.
 */
#include "jobs/loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace cantora::jobs {

namespace {

// y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2
struct Biquad {
    double b0, b1, b2, a1, a2;
    // The last two inputs and outputs, zero as if silence came before. One filter serves one
    // signal, fed in order; reusing it would carry the old tail into the next.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older values move first; storing x in x1 before this would lose the previous input.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The two K-weighting stages of BS.1770 (a high shelf for the head, a
// high-pass for the ear) for any sample rate, from their analogue prototypes.
std::array<Biquad, 2> k_weighting(int rate)
{
    const double pi = std::numbers::pi;
    // The tangent makes up for the frequency warping of the bilinear transform, so the corner
    // stays in place at other rates. At 48000 Hz k is about 0.1105.
    double k = std::tan(pi * 1681.974450955533 / rate);
    double q = 0.7071752369554196;
    const double vh = std::pow(10.0, 3.999843853973347 / 20);
    const double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1 + k / q + k * k;
    const Biquad shelf{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                       2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    k = std::tan(pi * 38.13547087602444 / rate);
    q = 0.5003270373238773;
    a0 = 1 + k / q + k * k;
    // The numerator 1, -2, 1 blocks a constant offset: a steady input c gives c - 2c + c = 0.
    const Biquad high_pass{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    return {shelf, high_pass};
}

// Minus infinity for zero, so callers test that the power is above zero first. A mean square of 1
// gives -0.691.
double loudness_of(double mean_square) { return -0.691 + 10 * std::log10(mean_square); }

// Peaks between the samples, by a windowed-sinc interpolation at three
// points between each pair.
double true_peak(std::span<const float> samples)
{
    constexpr int kFactor = 4;
    constexpr int kTaps = 12;  // per side
    // Row 0 stays zero and unused: whole samples are read directly, and there the sinc would
    // divide zero by zero.
    std::array<std::array<double, 2 * kTaps>, kFactor> phases{};
    for (int p = 1; p < kFactor; ++p) {
        const double offset = static_cast<double>(p) / kFactor;
        for (int t = 0; t < 2 * kTaps; ++t) {
            // Runs from -11.25 to 11.75 for p = 1. It is never 0, since the offset is a fraction,
            // and stays inside 13, where the window reaches zero.
            const double x = t - kTaps + 1 - offset;  // distance to sample t
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kTaps + 1));
            phases[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)] =
                std::sin(std::numbers::pi * x) / (std::numbers::pi * x) * window;
        }
    }
    double peak = 0;
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        peak = std::max(peak, std::abs(static_cast<double>(samples[static_cast<std::size_t>(i)])));
        if (i + 1 >= n)
            break;
        for (int p = 1; p < kFactor; ++p) {
            double value = 0;
            for (int t = 0; t < 2 * kTaps; ++t) {
                // Lines up with the table: t = 11 is sample i and t = 12 the next one. Places
                // beyond either end count as silence.
                const std::ptrdiff_t at = i - kTaps + 1 + t;
                if (at >= 0 && at < n)
                    value += samples[static_cast<std::size_t>(at)]
                             * phases[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)];
            }
            peak = std::max(peak, std::abs(value));
        }
    }
    return peak;
}

}  // namespace

Loudness measure_dual_mono(std::span<const float> samples, int rate)
{
    Loudness result;
    if (rate <= 0 || samples.empty())
        return result;
    const double peak = true_peak(samples);
    // Digital silence keeps the default, as its logarithm would be minus infinity.
    result.true_peak_dbtp = peak > 0 ? 20 * std::log10(peak) : result.true_peak_dbtp;

    // Squares of the K-weighted signal, summed per 100 ms step; a block is
    // four steps.
    std::array<Biquad, 2> filters = k_weighting(rate);
    // Whole samples: 44100 Hz gives 4410. An unfinished step at the end of the signal is dropped.
    const std::size_t step = static_cast<std::size_t>(rate) / 10;
    std::vector<double> step_sums;
    double sum = 0;
    std::size_t in_step = 0;
    for (const float sample : samples) {
        const double weighted = filters[1](filters[0](sample));
        sum += weighted * weighted;
        if (++in_step == step) {
            step_sums.push_back(sum);
            sum = 0;
            in_step = 0;
        }
    }
    // Two channels of the same signal, each weighing 1.
    std::vector<double> blocks;
    // Neighbouring blocks share three steps, so ten steps make seven blocks. Fewer than four make
    // none, and the loudness keeps its default.
    for (std::size_t i = 3; i < step_sums.size(); ++i)
        blocks.push_back(2 * (step_sums[i - 3] + step_sums[i - 2] + step_sums[i - 1] + step_sums[i]) / (4.0 * step));

    // Averages the power of the blocks above the threshold, not their decibels. Zero means that no
    // block passed.
    const auto gated_mean = [&](double threshold) {
        double total = 0;
        int count = 0;
        for (const double block : blocks)
            if (block > 0 && loudness_of(block) > threshold) {
                total += block;
                ++count;
            }
        return count ? total / count : 0.0;
    };
    const double absolute = gated_mean(-70);
    if (absolute <= 0)
        return result;
    // The second gate hangs on the first one's mean: at -20 LUFS it drops blocks at -30 or below,
    // so pauses do not pull the result down.
    const double relative = gated_mean(loudness_of(absolute) - 10);
    result.integrated_lufs = relative > 0 ? loudness_of(relative) : result.integrated_lufs;
    return result;
}

}  // namespace cantora::jobs
