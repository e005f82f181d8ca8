#include "jobs/analysis/vocal_detector.h"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <array>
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

// On songs made from recorded stems (tests/jobs/recorded_song.h) a voice's
// extra content moved 15.8 to 27 cents a hop and was 0.39 to 0.59 tonal; a
// guide melody's moved at most 10.4; the noise that a guitar's level or
// reverb leaves behind was at most 0.34 tonal.
constexpr double kVoiceMobilityMin = 14;
constexpr double kSteadyMobilityMax = 12;
constexpr double kTonalMin = 0.37;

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
    double mobility_a = 0, mobility_b = 0, tonal_a = 0, tonal_b = 0;
};

// How a track's extra content moves in pitch: from frame to frame, the
// extra content's harmonic peaks (where it holds most of its bin) are
// followed, and their frequency changes averaged, in cents a hop, weighted
// by their power. A held instrument note barely moves; a singer's vibrato,
// glides and jitter do. `tonal`: the share of the extra power in such peaks.
struct Mobility {
    double cents = 0, tonal = 0;
};

// The power of A brought to B's gain and EQ (gain per bin), and of B, in a
// bin of a frame; what one holds over the other with 1 dB of slack is its
// extra content.
struct Powers {
    double a, b;
};

Powers powers(const Spectra& spectra, const std::vector<double>& gain, std::size_t t, int k)
{
    return {std::norm(spectra.a[t * kBins + k]) / gain[k], std::norm(spectra.b[t * kBins + k])};
}

double extra_of(double power, double other) { return std::max(0.0, power - 1.259 * other); }

// of_a: the mobility of A's extra content, else of B's. Frame by frame, so
// that no copy of the whole spectra is made.
Mobility pitch_mobility(const Spectra& spectra, const std::vector<double>& gain, bool of_a)
{
    constexpr int kLow = 13 - kFirstBin, kHigh = 128 - kFirstBin;  // 200 Hz to 2 kHz
    struct Peak {
        double bin, power;
    };
    std::vector<Peak> previous, current;
    std::array<double, kBins> x{}, w{};
    double moved = 0, weights = 0, peaks_power = 0, total = 0;
    for (std::size_t t = 0; t < spectra.frames; ++t) {
        for (int k = 0; k < kBins; ++k) {
            const Powers p = powers(spectra, gain, t, k);
            w[k] = of_a ? p.a : p.b;
            x[k] = of_a ? extra_of(p.a, p.b) : extra_of(p.b, p.a);
        }
        double largest = 0;
        for (int k = 0; k < kBins; ++k) {
            largest = std::max(largest, x[k]);
            total += x[k];
        }
        current.clear();
        for (int k = std::max(kLow, 1); k <= kHigh && k + 1 < kBins; ++k) {
            if (!(x[k] > x[k - 1] && x[k] >= x[k + 1] && x[k] > 0.05 * largest && x[k] >= 0.5 * w[k]))
                continue;
            const double l = std::log(x[k - 1] + 1e-30), c = std::log(x[k]), r = std::log(x[k + 1] + 1e-30);
            const double curve = l - 2 * c + r;
            const double offset = curve < 0 ? std::clamp(0.5 * (l - r) / curve, -0.5, 0.5) : 0;
            current.push_back({k + kFirstBin + offset, x[k]});
            peaks_power += x[k];
        }
        for (const Peak& peak : current) {
            const Peak* nearest = nullptr;
            for (const Peak& before : previous)
                if (!nearest || std::abs(before.bin - peak.bin) < std::abs(nearest->bin - peak.bin))
                    nearest = &before;
            if (!nearest || std::abs(nearest->bin - peak.bin) > 0.04 * peak.bin)
                continue;
            const double weight = std::sqrt(peak.power * nearest->power);
            moved += weight * std::min(60.0, 1200 * std::abs(std::log2(peak.bin / nearest->bin)));
            weights += weight;
        }
        std::swap(previous, current);
    }
    return {ratio(moved, weights), ratio(peaks_power, total)};
}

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
    std::vector<double> gain(kBins);
    for (int k = 0; k < kBins; ++k) {
        gain[k] = std::pow(10.0, smooth[k] / 10);
        for (std::size_t t = 0; t < frames; ++t) {
            const double d = std::clamp(level[k * frames + t] - smooth[k], -20.0, 20.0);
            above += std::max(0.0, d - 2);
            below += std::max(0.0, -d - 2);
            const Powers p = powers(spectra, gain, t, k);
            extra_a += extra_of(p.a, p.b);
            extra_b += extra_of(p.b, p.a);
        }
    }
    const Mobility moving_a = pitch_mobility(spectra, gain, true);
    const Mobility moving_b = pitch_mobility(spectra, gain, false);
    return {ratio(weighted, weights), ratio(extra_a - extra_b, extra_a + extra_b), ratio(above - below, above + below),
            moving_a.cents, moving_b.cents, moving_a.tonal, moving_b.tonal};
}

// Extra content that is a singing voice: it moves in pitch as no held
// note does and is mostly harmonic, unlike the noise a mix's differences
// (a guitar's level, reverb, EQ) leave behind.
bool voice_like(double mobility, double tonal)
{
    return mobility >= kVoiceMobilityMin && tonal >= kTonalMin;
}

// A held, harmonic line: an instrument, as a guide melody is.
bool steady_line(double mobility, double tonal)
{
    return mobility <= kSteadyMobilityMax && tonal >= kTonalMin;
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
        verdict.mobility_a = figures.mobility_a;
        verdict.mobility_b = figures.mobility_b;
        verdict.tonal_a = figures.tonal_a;
        verdict.tonal_b = figures.tonal_b;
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
    // The scores name the track with more of what the other lacks; that is
    // the singer only if what it has extra is a voice. A guide melody or a
    // louder guitar in the other track has the scores point the wrong way,
    // so the voice is asked for first.
    const bool a_voice = voice_like(verdict.mobility_a, verdict.tonal_a);
    const bool b_voice = voice_like(verdict.mobility_b, verdict.tonal_b);
    const bool agree = (verdict.s_energy > 0 && verdict.s_all > 0) || (verdict.s_energy < 0 && verdict.s_all < 0);
    verdict.reason = "decided";
    if (std::abs(verdict.s_energy) >= kScoreMin && agree && (verdict.s_energy > 0 ? a_voice : b_voice))
        verdict.vocal = verdict.s_energy > 0 ? VocalTrack::First : VocalTrack::Second;
    else if (a_voice && steady_line(verdict.mobility_b, verdict.tonal_b))
        verdict.vocal = VocalTrack::First;
    else if (b_voice && steady_line(verdict.mobility_a, verdict.tonal_a))
        verdict.vocal = VocalTrack::Second;
    else
        verdict.reason = "undecided";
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
    std::snprintf(figures, sizeof figures,
                  " (pr %.1f, incoh %.2f, s_energy %.2f, s_all %.2f, moving %.1f/%.1f, tonal %.2f/%.2f)",
                  verdict.peak_ratio, verdict.incoherence, verdict.s_energy, verdict.s_all, verdict.mobility_a,
                  verdict.mobility_b, verdict.tonal_a, verdict.tonal_b);
    return head + figures;
}

}  // namespace cantora::jobs
