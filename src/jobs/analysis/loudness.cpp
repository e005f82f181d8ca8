#include "jobs/analysis/loudness.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cantora::jobs {

namespace {

constexpr int kOversampling = 4;

double loudness_of(double mean_square) { return -0.691 + 10 * std::log10(mean_square); }

// Windowed-sinc interpolation at three points between each pair of samples:
// phase p, tap t weighs the sample t - taps + 1 places from the first of the
// pair.
template <int Taps>
std::array<std::array<double, 2 * Taps>, kOversampling> interpolation_phases()
{
    std::array<std::array<double, 2 * Taps>, kOversampling> phases{};
    for (int p = 1; p < kOversampling; ++p) {
        const double offset = static_cast<double>(p) / kOversampling;
        for (int t = 0; t < 2 * Taps; ++t) {
            const double x = t - Taps + 1 - offset;
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (Taps + 1));
            phases[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)] =
                std::sin(std::numbers::pi * x) / (std::numbers::pi * x) * window;
        }
    }
    return phases;
}

// How far above its largest sample a point between samples can reach: the
// largest sum of the taps' sizes of any phase.
template <int Taps>
double interpolation_reach()
{
    double reach = 1;
    for (const auto& taps : interpolation_phases<Taps>()) {
        double sum = 0;
        for (const double tap : taps)
            sum += std::abs(tap);
        reach = std::max(reach, sum);
    }
    return reach;
}

}  // namespace

inline double LoudnessMeter::Biquad::operator()(double x)
{
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

LoudnessMeter::LoudnessMeter(int rate, std::vector<double> channel_weights)
    : rate_(std::max(rate, 10)), step_(static_cast<std::size_t>(rate_) / 10)
{
    // The two K-weighting stages of BS.1770 (a high shelf for the head, a
    // high-pass for the ear) for any sample rate, from their analogue prototypes.
    const double pi = std::numbers::pi;
    double k = std::tan(pi * 1681.974450955533 / rate_);
    double q = 0.7071752369554196;
    const double vh = std::pow(10.0, 3.999843853973347 / 20);
    const double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1 + k / q + k * k;
    const Biquad shelf{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                       2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    k = std::tan(pi * 38.13547087602444 / rate_);
    q = 0.5003270373238773;
    a0 = 1 + k / q + k * k;
    const Biquad high_pass{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};

    for (const double weight : channel_weights) {
        Channel channel;
        channel.weight = weight;
        channel.k_weighting = {shelf, high_pass};
        // Before the first sample the signal counts as silent.
        channel.history.assign(kTaps - 1, 0.0f);
        channels_.push_back(std::move(channel));
    }
}

namespace {

// The interpolation phases in float, as the samples are.
using Phases = std::array<std::array<float, 2 * 12>, kOversampling>;

const Phases& float_phases()
{
    static const Phases phases = [] {
        Phases narrow{};
        const auto wide = interpolation_phases<12>();
        for (std::size_t p = 0; p < wide.size(); ++p)
            std::copy(wide[p].begin(), wide[p].end(), narrow[p].begin());
        return narrow;
    }();
    return phases;
}

constexpr std::size_t kRun = 64;
constexpr std::size_t kWindow = 2 * 12;

// The largest point between samples of kRun pairs, the first of whose
// windows starts at window: each phase a tap at a time over all the pairs,
// which the compiler turns into vector arithmetic, twice as wide where the
// processor has AVX2. The same products and sums in the same order either
// way: the same peaks.
__attribute__((target_clones("avx2", "default"))) float peak_of_run(const float* window)
{
    const Phases& phases = float_phases();
    float peak = 0;
    for (std::size_t p = 1; p < kOversampling; ++p) {
        std::array<float, kRun> values{};
        for (std::size_t t = 0; t < kWindow; ++t) {
            const float tap = phases[p][t];
            const float* samples = window + t;
            for (std::size_t i = 0; i < kRun; ++i)
                values[i] += samples[i] * tap;
        }
        for (const float value : values)
            peak = std::max(peak, std::abs(value));
    }
    return peak;
}

}  // namespace

double LoudnessMeter::peak_between(const Channel& channel, std::size_t at) const
{
    static_assert(2 * kTaps == std::tuple_size_v<Phases::value_type>);
    const Phases& phases = float_phases();
    const std::vector<float>& h = channel.history;
    const std::size_t first = at - (kTaps - 1);
    const float* window = h.data() + first;
    std::array<float, 2 * kTaps> padded{};  // past the end: silent
    if (h.size() - first < padded.size()) {
        std::copy(h.begin() + static_cast<std::ptrdiff_t>(first), h.end(), padded.begin());
        window = padded.data();
    }
    float peak = 0;
    for (std::size_t p = 1; p < kOversampling; ++p) {
        float value = 0;
        for (std::size_t t = 0; t < 2 * kTaps; ++t)
            value += window[t] * phases[p][t];
        peak = std::max(peak, std::abs(value));
    }
    return peak;
}

void LoudnessMeter::add_true_peaks(Channel& channel, const float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        channel.peak = std::max(channel.peak, std::abs(static_cast<double>(samples[i])));
    std::vector<float>& h = channel.history;
    h.insert(h.end(), samples, samples + count);
    // The pair starting at history index kTaps - 1 is the next; it needs
    // kTaps samples after its first. A run of pairs whose samples are all too
    // small to reach the peak found so far, however they add up between
    // them, is skipped: most of a song once its loudest moment has passed.
    static const double reach = interpolation_reach<kTaps>();
    static_assert(kWindow == 2 * kTaps);
    std::size_t at = kTaps - 1;
    while (at + kTaps < h.size()) {
        const std::size_t end = std::min(at + kRun, h.size() - kTaps);
        float largest = 0;
        for (std::size_t i = at - (kTaps - 1); i < end + kTaps; ++i)
            largest = std::max(largest, std::abs(h[i]));
        if (largest * reach > channel.peak) {
            if (end - at == kRun)
                channel.peak = std::max(channel.peak,
                                        static_cast<double>(peak_of_run(&h[at - (kTaps - 1)])));
            else
                for (std::size_t pair = at; pair < end; ++pair)
                    channel.peak = std::max(channel.peak, peak_between(channel, pair));
        }
        at = end;
    }
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(at - (kTaps - 1)));
}

void LoudnessMeter::k_weight(std::array<Biquad, 2>& stages, const float* samples, std::size_t count, double* out)
{
    // Copies, which the compiler keeps in registers for the whole piece.
    Biquad shelf = stages[0];
    Biquad high_pass = stages[1];
    for (std::size_t i = 0; i < count; ++i)
        out[i] = high_pass(shelf(samples[i]));
    stages = {shelf, high_pass};
}

void LoudnessMeter::add(const float* const* planes, std::size_t count)
{
    weighted_.resize(channels_.size() * count);
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        add_true_peaks(channels_[c], planes[c], count);
        k_weight(channels_[c].k_weighting, planes[c], count, weighted_.data() + c * count);
    }
    // In locals: stores to the members would each wait for the last.
    double sum = sum_;
    std::size_t in_step = in_step_;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            const double weighted = weighted_[c * count + i];
            sum += channels_[c].weight * weighted * weighted;
        }
        if (++in_step == step_) {
            step_sums_.push_back(sum);
            sum = 0;
            in_step = 0;
        }
    }
    sum_ = sum;
    in_step_ = in_step;
}

void LoudnessMeter::prime(const float* const* planes, std::size_t count)
{
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        Channel& channel = channels_[c];
        weighted_.resize(count);
        k_weight(channel.k_weighting, planes[c], count, weighted_.data());
        // The pairs whose windows reach the first measured sample are this
        // meter's: the history keeps what they need before it.
        std::vector<float>& h = channel.history;
        h.insert(h.end(), planes[c], planes[c] + count);
        const std::size_t kept = 2 * kTaps - 1;
        if (h.size() > kept)
            h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(kept));
    }
}

void LoudnessMeter::append(const LoudnessMeter& later)
{
    for (std::size_t c = 0; c < channels_.size() && c < later.channels_.size(); ++c) {
        Channel& channel = channels_[c];
        const double peak = std::max(channel.peak, later.channels_[c].peak);
        channel = later.channels_[c];
        channel.peak = peak;
    }
    step_sums_.insert(step_sums_.end(), later.step_sums_.begin(), later.step_sums_.end());
    sum_ = later.sum_;
    in_step_ = later.in_step_;
}

Loudness LoudnessMeter::result() const
{
    Loudness result;
    double peak = 0;
    for (const Channel& channel : channels_) {
        peak = std::max(peak, channel.peak);
        // The last pairs, the silence after the end completing their windows.
        for (std::size_t at = kTaps - 1; at + 1 < channel.history.size(); ++at)
            peak = std::max(peak, peak_between(channel, at));
    }
    result.true_peak_dbtp = peak > 0 ? 20 * std::log10(peak) : result.true_peak_dbtp;

    std::vector<double> blocks;  // mean squares of 400 ms blocks, every 100 ms
    for (std::size_t i = 3; i < step_sums_.size(); ++i)
        blocks.push_back((step_sums_[i - 3] + step_sums_[i - 2] + step_sums_[i - 1] + step_sums_[i]) / (4.0 * step_));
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
    const double relative = gated_mean(loudness_of(absolute) - 10);
    result.integrated_lufs = relative > 0 ? loudness_of(relative) : result.integrated_lufs;
    return result;
}

Loudness measure_dual_mono(std::span<const float> samples, int rate)
{
    if (rate <= 0 || samples.empty())
        return {};
    LoudnessMeter meter(rate, {2.0});
    const float* plane = samples.data();
    meter.add(&plane, samples.size());
    return meter.result();
}

}  // namespace cantora::jobs
