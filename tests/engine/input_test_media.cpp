/*
 * Supplies the songs, option entries and empty engine state that the input tests start from. A
 * test describes a song as a spec and asks for it by name; the file is generated once and found on
 * disk from then on. The engine's lists and settings are shared by the whole process, so a guard
 * object empties the lists on both sides of a test and puts the settings back.
 */
#include "input_test_media.h"

#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace cantora::test {

mksample::SampleSpec ktv_song(int audio_tracks, double seconds, const char* format)
{
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{"mpeg2video", 720, 576, {25, 1}, {64, 45}}};
    for (int t = 0; t < audio_tracks; t++) {
        mksample::AudioTrackSpec track;
        track.codec = "mp2";
        track.sample_rate = 48000;
        track.channels = 2;
        spec.audio.push_back(track);
    }
    spec.format = format;
    spec.duration_seconds = seconds;
    return spec;
}

// The name alone identifies a cached song and the spec is not compared, so a changed spec needs a
// new name or the old file is returned. Failures are reported to gtest and give an empty string.
std::string cached_song(const std::string& name, const mksample::SampleSpec& spec)
{
    std::filesystem::path root = std::getenv("CANTORA_TEST_TMP") ? std::filesystem::path(std::getenv("CANTORA_TEST_TMP"))
                                                                 : std::filesystem::path(CANTORA_BINARY_DIR) / "test-tmp";
    root /= "input-songs";
    // An error here is not checked, as a missing folder shows up when the sample is written.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    const std::filesystem::path path = root / (name + ".mpg");
    if (std::filesystem::exists(path))
        return path.string();

    // Tests run in parallel processes: write aside, then rename into place.
    const std::filesystem::path partial = root / (name + "." + std::to_string(::getpid()) + ".part.mpg");
    const std::string error = mksample::write_sample(spec, partial.string());
    if (!error.empty()) {
        ADD_FAILURE() << "cannot generate " << name << ": " << error;
        std::filesystem::remove(partial, ec);
        return {};
    }
    std::filesystem::rename(partial, path, ec);
    if (ec) {
        ADD_FAILURE() << "cannot store " << path << ": " << ec.message();
        return {};
    }
    return path.string();
}

void clear_engine_lists()
{
    engine::EngineState& state = engine::engine_state();
    state.graph_filters.clear();
    state.output_streams.clear();
    state.output_files.clear();
    // Streams go before files, because each record points to a stream inside its file's context.
    state.input_streams.clear();
    state.input_files.clear();
}

FreshEngine::FreshEngine()
    : saved_(engine::engine_settings())
{
    clear_engine_lists();
}

FreshEngine::~FreshEngine()
{
    clear_engine_lists();
    engine::engine_settings() = saved_;
}

void InputOptions::add(engine::StreamOptionList& list, const std::string& specifier, const std::string& text)
{
    engine::StreamOptionValue value;
    value.specifier = specifier;
    value.str = text;
    list.push_back(value);
}

void InputOptions::add(engine::StreamOptionList& list, const std::string& specifier, int number)
{
    engine::StreamOptionValue value;
    value.specifier = specifier;
    value.i = number;
    list.push_back(value);
}

}  // namespace cantora::test
