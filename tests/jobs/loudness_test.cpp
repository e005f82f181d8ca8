// Loudness as a KTV box plays a track (one channel on both speakers): the
// reference tones of loudness meters, the two gates, and peaks between
// samples.
#include "jobs/analysis/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <algorithm>
#include <vector>

namespace cantora::jobs {
namespace {

// Appends seconds of a sine at frequency hz with the given peak in dBFS.
void add_sine(std::vector<float>& samples, int rate, double seconds, double hz, double dbfs, double phase = 0)
{
    const double amplitude = std::pow(10.0, dbfs / 20);
    const auto count = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < count; ++i)
        samples.push_back(static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate + phase)));
}

TEST(Loudness, ReferenceTonesAndGates)
{
    struct Case {
        const char* name;
        int rate;
        std::vector<std::pair<double, double>> parts;  // seconds, dBFS of a 1 kHz sine (-200: silence)
        double lufs;
        double within = 0.05;
    };
    const Case cases[] = {
        // A 1 kHz sine at -23 dBFS on both channels reads -23 LUFS.
        {"reference tone, 48 kHz", 48000, {{10, -23}}, -23},
        {"reference tone, 44.1 kHz", 44100, {{10, -23}}, -23},
        {"louder by 10 dB", 44100, {{10, -13}}, -13},
        // Silence falls under the absolute gate and does not pull the song
        // down; only the blocks across its edges, partly silent, count.
        {"silence gated out", 44100, {{5, -200}, {10, -23}, {5, -200}}, -23, 0.15},
        // A passage 20 dB quieter falls under the relative gate.
        {"quiet passage gated out", 48000, {{10, -20}, {10, -40}}, -20, 0.15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples;
        for (const auto& [seconds, dbfs] : c.parts)
            add_sine(samples, c.rate, seconds, 1000, dbfs);
        EXPECT_NEAR(measure_dual_mono(samples, c.rate).integrated_lufs, c.lufs, c.within);
    }
    EXPECT_LE(measure_dual_mono(std::vector<float>(44100 * 3, 0.0f), 44100).integrated_lufs, -70);
    EXPECT_LE(measure_dual_mono({}, 44100).integrated_lufs, -70);
}

TEST(Loudness, TruePeakFindsWhatLiesBetweenTheSamples)
{
    // A quarter of the rate, sampled 45 degrees off its crests: every sample
    // is 3 dB below the true peak.
    std::vector<float> samples;
    add_sine(samples, 44100, 1, 44100 / 4.0, -6, std::numbers::pi / 4);
    const Loudness loudness = measure_dual_mono(samples, 44100);
    EXPECT_NEAR(loudness.true_peak_dbtp, -6, 0.3);

    std::vector<float> low;
    add_sine(low, 48000, 1, 1000, -1);
    EXPECT_NEAR(measure_dual_mono(low, 48000).true_peak_dbtp, -1, 0.05);
}

// Audio comes from a filter graph a frame at a time: pieces of any length
// must read as the whole, and channel weights follow BS.1770.
TEST(LoudnessMeter, PiecesReadAsTheWholeAndChannelsWeighAsTheySay)
{
    std::vector<float> first;
    add_sine(first, 44100, 6, 997, -20);
    add_sine(first, 44100, 3, 44100 / 4.0, -9, std::numbers::pi / 4);
    std::vector<float> second;
    add_sine(second, 44100, 9, 440, -30);

    LoudnessMeter whole(44100, {1.0, 1.0});
    const float* planes[] = {first.data(), second.data()};
    whole.add(planes, first.size());
    LoudnessMeter pieces(44100, {1.0, 1.0});
    for (std::size_t at = 0, piece = 1; at < first.size(); at += piece, piece = piece * 3 % 2311 + 1) {
        const std::size_t count = std::min(piece, first.size() - at);
        const float* part[] = {first.data() + at, second.data() + at};
        pieces.add(part, count);
    }
    EXPECT_NEAR(pieces.result().integrated_lufs, whole.result().integrated_lufs, 1e-9);
    EXPECT_NEAR(pieces.result().true_peak_dbtp, whole.result().true_peak_dbtp, 1e-9);
    EXPECT_NEAR(whole.result().true_peak_dbtp, -9, 0.3) << "the peak between samples of the first channel";

    // Two channels of one signal weigh as that channel as dual mono; a
    // channel of weight 0 (low frequencies) adds nothing.
    LoudnessMeter stereo(44100, {1.0, 1.0, 0.0});
    const float* same[] = {second.data(), second.data(), first.data()};
    stereo.add(same, second.size());
    EXPECT_NEAR(stereo.result().integrated_lufs, measure_dual_mono(second, 44100).integrated_lufs, 1e-9);
}

// A long song is measured in two parts side by side: the part after a cut,
// primed with what comes before it, appended to the part before reads as
// the whole, the peak between samples at the cut included.
TEST(LoudnessMeter, TwoPartsReadAsTheWhole)
{
    std::vector<float> samples;
    add_sine(samples, 48000, 4, 997, -20);
    add_sine(samples, 48000, 3, 48000 / 4.0, -9, std::numbers::pi / 4);  // its peaks lie between samples
    add_sine(samples, 48000, 5, 440, -30);
    LoudnessMeter whole(48000, {2.0});
    const float* all = samples.data();
    whole.add(&all, samples.size());

    // Cut on a peak of the high tone, and where it starts: each side needs the other.
    for (const std::size_t cut : {std::size_t{4 * 48000 + 24001}, std::size_t{4 * 48000 + 3}}) {
        SCOPED_TRACE(cut);
        LoudnessMeter before(48000, {2.0});
        before.add(&all, cut);
        LoudnessMeter after(48000, {2.0});
        const float* primer = samples.data() + cut - 4800;
        after.prime(&primer, 4800);
        const float* rest = samples.data() + cut;
        after.add(&rest, samples.size() - cut);
        before.append(after);
        EXPECT_NEAR(before.result().integrated_lufs, whole.result().integrated_lufs, 0.01);
        EXPECT_NEAR(before.result().true_peak_dbtp, whole.result().true_peak_dbtp, 1e-6);
    }
}

}  // namespace
}  // namespace cantora::jobs
