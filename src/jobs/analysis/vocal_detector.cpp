#include "jobs/analysis/vocal_detector.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <numbers>
#include <vector>

namespace cantora::jobs {

namespace {

using Complex = std::complex<float>;

// Longer power-of-two transforms are fine; other lengths take a very slow
// path in this library version.
constexpr std::size_t kMaxTransform = 262144;
constexpr int kMaxLag = kVocalAnalysisRate / 4;
constexpr std::size_t kFitsOneTransform = kMaxTransform - kMaxLag;
constexpr std::size_t kShortest = kVocalAnalysisRate;

constexpr int kFrame = 512;
constexpr int kHop = 256;
constexpr int kFirstBin = 10;  // 150 Hz, rounded up to a bin of 15.625 Hz
constexpr int kLastBin = 243;  // 3800 Hz, rounded down
constexpr int kBins = kLastBin - kFirstBin + 1;

constexpr double kPeakRatioMin = 9;
constexpr double kIncoherenceMin = 0.02;
constexpr double kScoreMin = 0.15;

constexpr int kTaps = 33;
constexpr int kHalfTaps = kTaps / 2;
constexpr int kFitFrame = 256;
constexpr std::size_t kEdgeExcerpt = 5 * kVocalAnalysisRate;
constexpr double kSecondOpinionMin = 0.5;

struct TxDeleter {
    void operator()(AVTXContext* context) const { av_tx_uninit(&context); }
};

// A real transform of one power-of-two length, forward (length samples to
// length/2+1 bins) or inverse (unnormalised, and it overwrites its input).
class RealTransform {
public:
    RealTransform(std::size_t length, bool inverse)
    {
        AVTXContext* context = nullptr;
        const float scale = 1.0f;
        // Our buffers come from std::vector, aligned less than the SIMD code wants.
        if (av_tx_init(&context, &function_, AV_TX_FLOAT_RDFT, inverse, static_cast<int>(length), &scale,
                       AV_TX_UNALIGNED) < 0)
            throw std::bad_alloc();
        context_.reset(context);
    }

    void forward(float* in, Complex* out) { function_(context_.get(), out, in, sizeof(float)); }
    void inverse(Complex* in, float* out) { function_(context_.get(), out, in, sizeof(Complex)); }

private:
    std::unique_ptr<AVTXContext, TxDeleter> context_;
    av_tx_fn function_ = nullptr;
};

double ratio(double numerator, double denominator)
{
    return denominator > 0 ? numerator / denominator : 0;
}

double energy(std::span<const float> samples)
{
    double sum = 0;
    for (const float s : samples)
        sum += double(s) * s;
    return sum;
}

struct Alignment {
    int lag = 0;  // positive: b is late
    double peak_ratio = 0;
};

// GCC-PHAT: whitening every bin lets the broadband onsets (drums,
// consonants) set the peak rather than the loudest sustained notes.
Alignment align(std::span<const float> a, std::span<const float> b)
{
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t length = 2;
    while (length < n + kMaxLag)
        length *= 2;
    RealTransform forward(length, false);
    RealTransform inverse(length, true);

    std::vector<float> buffer(length, 0.0f);
    std::vector<Complex> spectrum_a(length / 2 + 1), cross(length / 2 + 1);
    std::copy_n(a.begin(), n, buffer.begin());
    forward.forward(buffer.data(), spectrum_a.data());
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    std::copy_n(b.begin(), n, buffer.begin());
    forward.forward(buffer.data(), cross.data());

    float largest = 0;
    for (std::size_t k = 0; k < cross.size(); ++k) {
        cross[k] = spectrum_a[k] * std::conj(cross[k]);
        largest = std::max(largest, std::sqrt(std::norm(cross[k])));
    }
    if (!(largest > 0))
        return {};
    for (auto& c : cross)
        c /= std::sqrt(std::norm(c)) + 1e-12f * largest;
    inverse.inverse(cross.data(), buffer.data());

    // g[m] = sum a[t + m] b[t], so the peak sits at the lag of a behind b.
    int best = 0;
    double best_value = -1, sum = 0;
    for (int m = -kMaxLag; m <= kMaxLag; ++m) {
        const double value = std::abs(buffer[(m + length) % length]);
        sum += value;
        if (value > best_value) {
            best_value = value;
            best = m;
        }
    }
    return {-best, ratio(best_value, sum / (2 * kMaxLag + 1))};
}

// The kept frames' spectra over the analysis band, frame after frame.
struct Spectra {
    std::size_t frames = 0;
    std::vector<Complex> a, b;  // frames x kBins
};

Spectra band_spectra(std::span<const float> a, std::span<const float> b)
{
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t frames = n < kFrame ? 0 : (n - kFrame) / kHop + 1;
    std::vector<float> window(kFrame);
    for (int i = 0; i < kFrame; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kFrame));

    RealTransform transform(kFrame, false);
    std::vector<float> frame(kFrame);
    std::vector<Complex> bins(kFrame / 2 + 1);
    Spectra spectra{frames, std::vector<Complex>(frames * kBins), std::vector<Complex>(frames * kBins)};
    std::vector<double> band_a(frames), band_b(frames);
    const auto analyse = [&](std::span<const float> track, std::vector<Complex>& out, std::vector<double>& band) {
        for (std::size_t t = 0; t < frames; ++t) {
            for (int i = 0; i < kFrame; ++i)
                frame[i] = track[t * kHop + i] * window[i];
            transform.forward(frame.data(), bins.data());
            std::copy_n(bins.begin() + kFirstBin, kBins, out.begin() + t * kBins);
            for (int k = kFirstBin; k <= kLastBin; ++k)
                band[t] += std::norm(bins[k]);
        }
    };
    analyse(a, spectra.a, band_a);
    analyse(b, spectra.b, band_b);

    const auto median = [](std::vector<double> values) {
        if (values.empty())
            return 0.0;
        const auto middle = values.begin() + values.size() / 2;
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    };
    // Near-silent frames (breaks, fades) say nothing about who sings.
    const double floor_a = 1e-5 * median(band_a), floor_b = 1e-5 * median(band_b);
    std::size_t kept = 0;
    for (std::size_t t = 0; t < frames; ++t) {
        if (!(band_a[t] > floor_a && band_b[t] > floor_b))
            continue;
        std::copy_n(spectra.a.begin() + t * kBins, kBins, spectra.a.begin() + kept * kBins);
        std::copy_n(spectra.b.begin() + t * kBins, kBins, spectra.b.begin() + kept * kBins);
        ++kept;
    }
    spectra.frames = kept;
    spectra.a.resize(kept * kBins);
    spectra.b.resize(kept * kBins);
    return spectra;
}

// Midpoint of the shortest interval holding 30 % of the values: where the
// tracks agree most often, which the singer's frames do not move.
double densest_level(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t held = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.3 * values.size())));
    std::size_t best = 0;
    for (std::size_t i = 0; i + held <= values.size(); ++i)
        if (values[i + held - 1] - values[i] < values[best + held - 1] - values[best])
            best = i;
    return (values[best] + values[best + held - 1]) / 2;
}

struct Figures {
    double incoherence = 0, s_energy = 0, s_all = 0;
};

Figures compare_spectra(const Spectra& spectra)
{
    const std::size_t frames = spectra.frames;
    std::vector<double> power_a(kBins), power_b(kBins);
    double weighted = 0, weights = 0;
    for (int k = 0; k < kBins; ++k) {
        std::complex<double> cross = 0;
        for (std::size_t t = 0; t < frames; ++t) {
            const Complex x = spectra.a[t * kBins + k], y = spectra.b[t * kBins + k];
            power_a[k] += std::norm(x);
            power_b[k] += std::norm(y);
            cross += std::complex<double>(x * std::conj(y));
        }
        const double product = power_a[k] * power_b[k];
        const double coherence = ratio(std::norm(cross), product);
        weighted += std::sqrt(product) * (1 - coherence);
        weights += std::sqrt(product);
    }

    // Level of A over B per bin and frame; the small floors keep a bin's
    // quiet frames from swinging the ratio by tens of dB.
    std::vector<double> level(kBins * frames), base(kBins);
    for (int k = 0; k < kBins; ++k) {
        const double floor_a = std::max(1e-3 * power_a[k] / frames, 1e-30);
        const double floor_b = std::max(1e-3 * power_b[k] / frames, 1e-30);
        for (std::size_t t = 0; t < frames; ++t)
            level[k * frames + t] = 10 * std::log10((std::norm(spectra.a[t * kBins + k]) + floor_a) /
                                                    (std::norm(spectra.b[t * kBins + k]) + floor_b));
        base[k] = densest_level({level.begin() + k * frames, level.begin() + (k + 1) * frames});
    }
    std::vector<double> smooth(kBins);
    for (int k = 0; k < kBins; ++k) {
        std::vector<double> near(base.begin() + std::max(0, k - 2), base.begin() + std::min(kBins, k + 3));
        std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
        smooth[k] = near[near.size() / 2];
    }

    double above = 0, below = 0, extra_a = 0, extra_b = 0;
    for (int k = 0; k < kBins; ++k) {
        const double gain = std::pow(10.0, smooth[k] / 10);
        for (std::size_t t = 0; t < frames; ++t) {
            const double d = std::clamp(level[k * frames + t] - smooth[k], -20.0, 20.0);
            above += std::max(0.0, d - 2);
            below += std::max(0.0, -d - 2);
            // A brought to B's gain and EQ, then compared with 1 dB of slack.
            const double a = std::norm(spectra.a[t * kBins + k]) / gain;
            const double b = std::norm(spectra.b[t * kBins + k]);
            extra_a += std::max(0.0, a - 1.259 * b);
            extra_b += std::max(0.0, b - 1.259 * a);
        }
    }
    return {ratio(weighted, weights), ratio(extra_a - extra_b, extra_a + extra_b), ratio(above - below, above + below)};
}

// Symmetric positive definite solve (Cholesky); false when not definite.
bool solve(std::vector<double> matrix, std::vector<double>& vector)
{
    const int n = static_cast<int>(vector.size());
    for (int j = 0; j < n; ++j) {
        double diagonal = matrix[j * n + j];
        for (int k = 0; k < j; ++k)
            diagonal -= matrix[j * n + k] * matrix[j * n + k];
        if (!(diagonal > 0))
            return false;
        matrix[j * n + j] = std::sqrt(diagonal);
        for (int i = j + 1; i < n; ++i) {
            double value = matrix[i * n + j];
            for (int k = 0; k < j; ++k)
                value -= matrix[i * n + k] * matrix[j * n + k];
            matrix[i * n + j] = value / matrix[j * n + j];
        }
    }
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < i; ++k)
            vector[i] -= matrix[i * n + k] * vector[k];
        vector[i] /= matrix[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
        for (int k = i + 1; k < n; ++k)
            vector[i] -= matrix[k * n + i] * vector[k];
        vector[i] /= matrix[i * n + i];
    }
    return true;
}

// How much of target the source cannot explain through a fixed 33-tap
// filter, as S = (sum y^2 - sum yhat^2) / sum e^2: near +1 when the target
// holds a part of its own (the singer), near -1 when the source does. The
// filter is fitted where the fit is best, so the singer's frames do not
// bend it. Each frame's sums are kept, so a refit never filters again.
double unexplained_share(std::span<const float> target, std::span<const float> source)
{
    const std::size_t n = std::min(target.size(), source.size());
    if (n < kFitFrame + 2 * kHalfTaps)
        return 0;
    const std::size_t frames = (n - 2 * kHalfTaps) / kFitFrame;
    constexpr int kSquare = kTaps * kTaps;
    std::vector<double> covariance(frames * kSquare), cross(frames * kTaps), power(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t start = kHalfTaps + f * kFitFrame, end = start + kFitFrame;
        // Tap i sees source[t + i - kHalfTaps]; R[i][j] over the frame's t.
        const float* x = source.data() + start - kHalfTaps;
        double* r = covariance.data() + f * kSquare;
        for (int j = 0; j < kTaps; ++j) {
            double sum = 0;
            for (int t = 0; t < kFitFrame; ++t)
                sum += double(x[t]) * x[t + j];
            r[j] = sum;
        }
        const float* x_end = x + kFitFrame;
        for (int i = 0; i + 1 < kTaps; ++i)
            for (int j = i; j + 1 < kTaps; ++j)
                r[(i + 1) * kTaps + j + 1] = r[i * kTaps + j] + double(x_end[i]) * x_end[j] - double(x[i]) * x[j];
        for (int i = 0; i < kTaps; ++i)
            for (int j = 0; j < i; ++j)
                r[i * kTaps + j] = r[j * kTaps + i];
        for (int j = 0; j < kTaps; ++j) {
            double sum = 0;
            for (std::size_t t = start; t < end; ++t)
                sum += double(target[t]) * x[t - start + j];
            cross[f * kTaps + j] = sum;
        }
        power[f] = energy(target.subspan(start, kFitFrame));
    }

    std::vector<std::size_t> chosen(frames);
    for (std::size_t f = 0; f < frames; ++f)
        chosen[f] = f;
    std::vector<double> taps(kTaps), residual(frames);
    const auto quadratic = [&](std::size_t f) {
        const double* r = covariance.data() + f * kSquare;
        double fitted = 0;
        for (int i = 0; i < kTaps; ++i) {
            double row = 0;
            for (int j = 0; j < kTaps; ++j)
                row += r[i * kTaps + j] * taps[j];
            fitted += taps[i] * row;
        }
        return fitted;
    };
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<double> matrix(kSquare, 0.0);
        std::fill(taps.begin(), taps.end(), 0.0);
        for (const std::size_t f : chosen) {
            for (int i = 0; i < kSquare; ++i)
                matrix[i] += covariance[f * kSquare + i];
            for (int j = 0; j < kTaps; ++j)
                taps[j] += cross[f * kTaps + j];
        }
        double trace = 0;
        for (int i = 0; i < kTaps; ++i)
            trace += matrix[i * kTaps + i];
        for (int i = 0; i < kTaps; ++i)
            matrix[i * kTaps + i] += 1e-6 * trace / kTaps;
        if (!solve(std::move(matrix), taps))
            return 0;
        for (std::size_t f = 0; f < frames; ++f) {
            double explained = 0;
            for (int j = 0; j < kTaps; ++j)
                explained += taps[j] * cross[f * kTaps + j];
            residual[f] = power[f] - 2 * explained + quadratic(f);
        }
        if (pass == 2)
            break;
        chosen.resize(frames);
        for (std::size_t f = 0; f < frames; ++f)
            chosen[f] = f;
        const std::size_t keep = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.3 * frames)));
        std::nth_element(chosen.begin(), chosen.begin() + (keep - 1), chosen.end(),
                         [&](std::size_t x, std::size_t y) { return residual[x] < residual[y]; });
        chosen.resize(keep);
    }

    double target_power = 0, fitted_power = 0, error_power = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        target_power += power[f];
        fitted_power += quadratic(f);
        error_power += residual[f];
    }
    return ratio(target_power - fitted_power, error_power);
}

// Fitting one track from the other sees the singer where the spectral
// scores could not, but only if one fixed filter holds for the whole
// excerpt: tracks whose clocks drift apart would fool it.
VocalTrack second_opinion(std::span<const float> a, std::span<const float> b)
{
    if (a.size() < 2 * kEdgeExcerpt)
        return VocalTrack::Unknown;
    const int first = align(a.first(kEdgeExcerpt), b.first(kEdgeExcerpt)).lag;
    const int last = align(a.last(kEdgeExcerpt), b.last(kEdgeExcerpt)).lag;
    if (std::abs(first - last) > 1)
        return VocalTrack::Unknown;
    const double lean = (unexplained_share(a, b) - unexplained_share(b, a)) / 2;
    if (!(std::abs(lean) >= kSecondOpinionMin))
        return VocalTrack::Unknown;
    return lean > 0 ? VocalTrack::First : VocalTrack::Second;
}

VocalVerdict detect(std::span<const float> a, std::span<const float> b)
{
    VocalVerdict verdict;
    std::size_t n = std::min(a.size(), b.size());
    if (n < kShortest) {
        verdict.reason = "the tracks are too short to compare";
        return verdict;
    }
    if (n > kFitsOneTransform) {
        a = a.subspan((n - kFitsOneTransform) / 2, kFitsOneTransform);
        b = b.subspan((n - kFitsOneTransform) / 2, kFitsOneTransform);
        n = kFitsOneTransform;
    } else {
        a = a.first(n);
        b = b.first(n);
    }
    const double energy_a = energy(a), energy_b = energy(b);
    if (!std::isfinite(energy_a) || !std::isfinite(energy_b)) {
        verdict.reason = "the tracks hold invalid samples";
        return verdict;
    }
    if (energy_a == 0 || energy_b == 0) {
        verdict.reason = "a track is silent";
        return verdict;
    }

    const Alignment alignment = align(a, b);
    verdict.lag_samples = alignment.lag;
    verdict.peak_ratio = alignment.peak_ratio;
    const std::size_t shift = std::abs(alignment.lag);
    if (alignment.lag > 0) {
        a = a.first(n - shift);
        b = b.subspan(shift);
    } else {
        a = a.subspan(shift);
        b = b.first(n - shift);
    }

    const Spectra spectra = band_spectra(a, b);
    if (spectra.frames > 0) {
        const Figures figures = compare_spectra(spectra);
        verdict.incoherence = figures.incoherence;
        verdict.s_energy = figures.s_energy;
        verdict.s_all = figures.s_all;
    }

    if (!(verdict.peak_ratio >= kPeakRatioMin)) {
        verdict.reason = "the tracks are not versions of one recording";
        return verdict;
    }
    if (spectra.frames == 0) {
        // No frame where both sound in the voice's band.
        verdict.reason = "a track is silent";
        return verdict;
    }
    if (!(verdict.incoherence >= kIncoherenceMin)) {
        verdict.reason = "both tracks are the same";
        return verdict;
    }
    const bool agree = (verdict.s_energy > 0 && verdict.s_all > 0) || (verdict.s_energy < 0 && verdict.s_all < 0);
    if (std::abs(verdict.s_energy) >= kScoreMin && agree) {
        verdict.vocal = verdict.s_energy > 0 ? VocalTrack::First : VocalTrack::Second;
        verdict.reason = "decided";
        return verdict;
    }
    verdict.vocal = second_opinion(a, b);
    verdict.reason = verdict.vocal == VocalTrack::Unknown ? "undecided" : "decided by the second opinion";
    return verdict;
}

}  // namespace

VocalVerdict detect_vocal_track(std::span<const float> a, std::span<const float> b)
{
    // The batch asks on its worker thread; a failed analysis is an unknown
    // vocal track, not a failed song.
    try {
        return detect(a, b);
    } catch (const std::exception& error) {
        VocalVerdict verdict;
        verdict.reason = std::string("cannot analyse: ") + error.what();
        return verdict;
    }
}

std::string describe(const VocalVerdict& verdict)
{
    std::string head;
    switch (verdict.vocal) {
    case VocalTrack::First:
        head = "vocal: track 1";
        break;
    case VocalTrack::Second:
        head = "vocal: track 2";
        break;
    case VocalTrack::Unknown:
        head = "vocal: unknown, " + verdict.reason;
        break;
    }
    char figures[160];
    std::snprintf(figures, sizeof figures, " (pr %.1f, incoh %.2f, s_energy %.2f, s_all %.2f)", verdict.peak_ratio,
                  verdict.incoherence, verdict.s_energy, verdict.s_all);
    return head + figures;
}

}  // namespace cantora::jobs
