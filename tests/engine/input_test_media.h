// Songs and engine-state hygiene for the input and filtergraph tests.
#pragma once

#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"
#include "engine/state/file_options.h"
#include "mksample/sample.h"

#include <string>

namespace cantora::test {

// MPEG-2 720x576, 25 fps, sample aspect 64/45, audio tracks of stereo MP2 at
// 48000 Hz (track t carries the tones of mksample::default_tone_hz). The
// "dvd" muxer also writes navigation packs, which a demuxer shows as a data
// stream ahead of the others.
mksample::SampleSpec ktv_song(int audio_tracks, double seconds = 1.0, const char* format = "dvd");

// The song for this spec, generated once into the test tree and reused by
// every test process after that (the name keys the cache). Empty when the
// generator failed; the failure is recorded on the current test.
std::string cached_song(const std::string& name, const mksample::SampleSpec& spec);

// Gives each test a fresh engine: the run's lists are cleared and the
// settings put back as they were when the test began.
class FreshEngine {
public:
    FreshEngine();
    ~FreshEngine();
    FreshEngine(const FreshEngine&) = delete;
    FreshEngine& operator=(const FreshEngine&) = delete;

private:
    engine::EngineSettings saved_;
};

void clear_engine_lists();

// A FileOptions for an input with its own option group (codec and format
// options go into group.codec_opts / group.format_opts).
struct InputOptions {
    InputOptions() { options.group = &group; }
    InputOptions(const InputOptions&) = delete;
    InputOptions& operator=(const InputOptions&) = delete;

    engine::ArgumentGroup group;
    engine::FileOptions options;

    // Appends one per-stream occurrence, as "-name:specifier value" would.
    static void add(engine::StreamOptionList& list, const std::string& specifier, const std::string& text);
    static void add(engine::StreamOptionList& list, const std::string& specifier, int value);
};

}  // namespace cantora::test
