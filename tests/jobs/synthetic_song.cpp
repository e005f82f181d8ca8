/*
 * Generates a repeatable song as three separate tracks and offers helpers to level, blend and play
 * them. make_song draws tempo, key, drum noise, notes and pauses from one seeded generator, writes
 * the band first and the voice with its guide afterwards, then brings both to the band's level.
 * Since the draws share one generator, adding, dropping or moving a draw changes everything drawn
 * after it. mix and scaled work on finished tracks, and track_signal turns one into a function of
 * sample number and rate.
 */
#include "synthetic_song.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace cantora::test {

namespace {

constexpr int kRate = kSyntheticRate;

constexpr double kTwoPi = 2 * std::numbers::pi;

class Noise {
public:
    // Keeps the top 24 of the engine's 32 bits and divides by 2^24, so uniform() lies in [0, 1)
    // and never reaches 1. pick() relies on that: pick(7) gives 0 to 6.
    explicit Noise(std::uint32_t seed) : engine_(seed) {}
    // The engine's raw output, so every standard library gives the same songs.
    double uniform() { return (engine_() >> 8) * (1.0 / 16777216.0); }
    double symmetric() { return 2 * uniform() - 1; }
    int pick(int count) { return static_cast<int>(uniform() * count); }

private:
    std::mt19937 engine_;
};

// Equal temperament from MIDI note 69 at 440 Hz: note 57 is twelve semitones lower, so 220 Hz.
double note_hz(double midi) { return 440 * std::pow(2.0, (midi - 69) / 12); }

double rms(const Track& track)
{
    double sum = 0;
    for (const float s : track)
        sum += double(s) * s;
    return std::sqrt(sum / track.size());
}

// A two-pole band-pass with unit gain at its centre.
class Resonator {
public:
    // Sets only the coefficients and keeps the past samples, so a filter can be retuned between
    // syllables while the last one still rings. A wider band gives a larger alpha and a faster
    // decay.
    void tune(double hz, double bandwidth_hz)
    {
        const double w = kTwoPi * hz / kRate;
        const double alpha = std::sin(w) * bandwidth_hz / (2 * hz);
        const double a0 = 1 + alpha;
        b0_ = alpha / a0;
        a1_ = -2 * std::cos(w) / a0;
        a2_ = (1 - alpha) / a0;
    }
    double operator()(double x)
    {
        const double y = b0_ * (x - x2_) - a1_ * y1_ - a2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        return y;
    }

private:
    double b0_ = 0, a1_ = 0, a2_ = 0, x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace

Song make_song(std::uint32_t seed, Singing singing, double seconds)
{
    const auto samples = static_cast<std::size_t>(seconds * kRate);
    Noise noise(seed);
    // 96 to 135 beats a minute, and a key from MIDI note 57 to 64.
    const double beat = 60.0 / (96 + noise.pick(40));
    const int key = 57 + noise.pick(8);
    // Semitones above the key. The seed picks the chord the cycle starts on.
    const std::array<std::array<int, 3>, 4> chords{{{0, 4, 7}, {7, 11, 14}, {9, 12, 16}, {5, 9, 12}}};
    Song song{Track(samples), Track(samples), Track(samples)};

    const auto beat_samples = static_cast<std::size_t>(beat * kRate);
    for (std::size_t start = 0, index = 0; start < samples; start += 2 * beat_samples, ++index) {
        const auto& chord = chords[(index + seed) % chords.size()];
        std::array<double, 3> step_hz{};
        for (std::size_t n = 0; n < chord.size(); ++n)
            step_hz[n] = kTwoPi * note_hz(key + chord[n]) / kRate;
        const std::size_t end = std::min(samples, start + 2 * beat_samples);
        for (std::size_t i = start; i < end; ++i) {
            const double t = double(i - start) / kRate, left = double(end - i) / kRate;
            // Rises within about 10 ms, sinks towards 0.6 and fades over the last 20 ms, so that a
            // chord change does not click.
            const double envelope =
                (1 - std::exp(-t / 0.01)) * (0.6 + 0.4 * std::exp(-t / 0.3)) * std::min(1.0, left / 0.02);
            double sum = 0;
            for (const double step : step_hz)
                for (int h = 1; h <= 6; ++h)
                    sum += std::sin(h * step * i) / h;
            song.band[i] += static_cast<float>(0.15 * envelope * sum);
        }
    }

    for (std::size_t start = 0, index = 0; start < samples; start += beat_samples, ++index) {
        // A chord lasts two beats, hence index / 2: beats 0 and 1 take the first chord, beats 2
        // and 3 the next, in step with the loop above.
        const double root = note_hz(key - 24 + chords[(index / 2 + seed) % chords.size()][0]);
        const std::size_t end = std::min(samples, start + beat_samples);
        for (std::size_t i = start; i < end; ++i) {
            const double t = double(i - start) / kRate;
            const double bass = std::sin(kTwoPi * root * t) + 0.5 * std::sin(2 * kTwoPi * root * t);
            double drum = 0;
            if (index % 2 == 0)
                drum = std::sin(kTwoPi * (50 * t + 2.1 * (1 - std::exp(-t / 0.03)))) * std::exp(-t / 0.15);
            else
                drum = 0.5 * noise.symmetric() * std::exp(-t / 0.08);
            // Seconds since the middle of the beat, negative before it; the hat draws noise only
            // from there on.
            const double off = t - beat / 2;
            const double hat = off >= 0 ? 0.15 * noise.symmetric() * std::exp(-off / 0.02) : 0;
            song.band[i] += static_cast<float>(0.4 * bass * std::exp(-t / 0.3) + 0.5 * drum + hat);
        }
    }

    struct Vowel {
        double f1, f2, f3;
    };
    const std::array<Vowel, 5> vowels{
        {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}}};
    std::array<Resonator, 3> formants;
    // Declared outside the loops so that the pulse train and its smoothing run on across
    // syllables.
    double phase = 0, tilt = 0;
    std::size_t at = beat_samples;
    while (at < samples) {
        const int syllables = 6 + noise.pick(6);
        for (int s = 0; s < syllables && at < samples; ++s) {
            const auto length = static_cast<std::size_t>(beat * kRate * (noise.pick(2) ? 1.0 : 0.5));
            const double pitch = note_hz(key - 12 + std::array{0, 2, 4, 5, 7, 9, 12}[noise.pick(7)]);
            const Vowel& vowel = vowels[noise.pick(5)];
            formants[0].tune(vowel.f1, 80);
            formants[1].tune(vowel.f2, 100);
            formants[2].tune(vowel.f3, 120);
            const std::size_t end = std::min(samples, at + length);
            for (std::size_t i = at; i < end; ++i) {
                const double t = double(i - at) / kRate, left = double(end - i) / kRate;
                const double envelope = std::min({1.0, t / 0.03, left / 0.06});
                // Vibrato of 1.5 percent, 5.5 times a second. The guide below keeps the plain
                // pitch.
                const double hz = pitch * (1 + 0.015 * std::sin(kTwoPi * 5.5 * i / kRate));
                // A pulse per glottal period, shared between two samples so
                // the pitch is not rounded to whole samples.
                phase += hz / kRate;
                double pulse = 0;
                if (phase >= 1) {
                    phase -= 1;
                    pulse = 1 - phase * kRate / hz;
                }
                // A leaky sum that keeps nine tenths of itself per sample, which weakens the upper
                // harmonics before the formants shape them.
                tilt = 0.9 * tilt + pulse;
                const double sound = formants[0](tilt) + 0.5 * formants[1](tilt) + 0.25 * formants[2](tilt);
                song.voice[i] = static_cast<float>(envelope * sound);
                song.guide[i] = static_cast<float>(envelope * std::sin(kTwoPi * pitch * i / kRate));
            }
            at = end;
        }
        // A pause of one to two seconds. Its extra draw means that, for one seed, the two kinds of
        // singing can differ in their notes after the first phrase.
        if (singing == Singing::InPhrases)
            at += static_cast<std::size_t>((1 + noise.uniform()) * kRate);
    }

    // Levels are taken over the whole track, pauses included, so a voice in phrases is louder than
    // the band's average while it sings. The song must outlast its first beat, or voice and guide
    // hold nothing to scale.
    const double band = rms(song.band), voice = rms(song.voice), guide = rms(song.guide);
    for (std::size_t i = 0; i < samples; ++i) {
        song.voice[i] = static_cast<float>(song.voice[i] * band / voice);
        song.guide[i] = static_cast<float>(song.guide[i] * band / guide);
    }
    return song;
}

// The result is as long as x, and y must be at least that long. At y_db = 20 the gain is 10, at
// -20 it is 0.1.
Track mix(const Track& x, const Track& y, double y_db)
{
    Track out(x.size());
    const double gain = std::pow(10.0, y_db / 20);
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<float>(x[i] + gain * y[i]);
    return out;
}

Track scaled(Track track, double db)
{
    for (float& s : track)
        s = static_cast<float>(s * std::pow(10.0, db / 20));
    return track;
}

std::function<double(int, std::int64_t, int)> track_signal(std::shared_ptr<const Track> track)
{
    // Capturing the shared pointer keeps the track alive as long as the function. At a rate of
    // 48000, n = 9 falls at 1.5, halfway between samples 1 and 2.
    return [track](int, std::int64_t n, int rate) {
        // Linear between the synthetic samples: the song is band-limited
        // far below where that blurs anything the detector looks at.
        const double at = static_cast<double>(n) * kRate / rate;
        const auto i = static_cast<std::size_t>(at);
        // Interpolation needs a right-hand neighbour, so silence starts at the last sample itself.
        if (i + 1 >= track->size())
            return 0.0;
        const double fraction = at - static_cast<double>(i);
        return (1 - fraction) * (*track)[i] + fraction * (*track)[i + 1];
    };
}

}  // namespace cantora::test
