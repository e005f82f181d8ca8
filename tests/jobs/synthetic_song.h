// Synthetic KTV songs for the tests of finding the singer's track: a band
// of chords, bass and drums, and a voice of formant-filtered glottal pulses
// singing syllables, at 8 kHz.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace cantora::test {

inline constexpr int kSyntheticRate = 8000;

using Track = std::vector<float>;

struct Song {
    Track band, voice, guide;  // voice and guide at the band's level
};

enum class Singing { InPhrases, Throughout };

// Chords changing every two beats, a plucked bass on every beat, kick and
// snare on alternate beats, hi-hat on the off-beats. Over it a voice singing
// syllables, a vowel and a note each, in phrases with gaps or (a chorus)
// throughout; and the same notes as a plain sine for the guide melody. The
// same seed gives the same song.
Song make_song(std::uint32_t seed, Singing singing, double seconds = 30);

// x with y added at y_db.
Track mix(const Track& x, const Track& y, double y_db);
Track scaled(Track track, double db);

// The track as a generated song's sound (mksample::AudioTrackSpec::signal),
// at whatever rate the song is written.
std::function<double(int, std::int64_t, int)> track_signal(std::shared_ptr<const Track> track);

}  // namespace cantora::test
