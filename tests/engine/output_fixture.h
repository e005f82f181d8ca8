// Shared ground of the output, output-stream and target-preset tests: songs
// written once per test process, inputs opened straight through the library
// (so these tests do not depend on the input code), an output context with
// its OutputFileState, and a clean engine state after every test.
#pragma once

#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/filters/filtergraph.h"
#include "engine/input_test_media.h"
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/option_table.h"
#include "mksample/sample.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cantora::test::outputs {

using namespace cantora::engine;

inline mksample::SampleSpec song(int audio_tracks, mksample::VideoSpec video = {})
{
    mksample::SampleSpec spec;
    spec.videos = {video};
    spec.audio.assign(static_cast<std::size_t>(audio_tracks), mksample::AudioTrackSpec{});
    spec.duration_seconds = 1.0;
    return spec;
}

// A folder for the songs of the whole test process, removed when it ends.
class SampleFolder {
public:
    SampleFolder()
    {
        const char* root = std::getenv("CANTORA_TEST_TMP");
        path_ = std::filesystem::path(root ? root : CANTORA_BINARY_DIR "/test-tmp") /
                ("output-samples." + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~SampleFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A song of this spec, written on first use and kept until the process ends.
inline const std::string& sample(const std::string& name, const mksample::SampleSpec& spec)
{
    static SampleFolder folder;
    static std::map<std::string, std::string> written;
    auto it = written.find(name);
    if (it != written.end())
        return it->second;
    const std::string path = folder.file(name + ".mpg");
    const std::string error = mksample::write_sample(spec, path);
    EXPECT_EQ(error, "") << name;
    return written.emplace(name, path).first->second;
}

// Opens path as the next input file, with one discarded stream record per
// stream, as the input side leaves them.
inline ::testing::AssertionResult add_input(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return ::testing::AssertionFailure() << "cannot open " << path;
    InputContextPtr ctx(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0)
        return ::testing::AssertionFailure() << "no stream info in " << path;
    EngineState& s = engine_state();
    auto file = std::make_unique<InputFileState>();
    file->first_stream_index = static_cast<int>(s.input_streams.size());
    file->stream_count = static_cast<int>(raw->nb_streams);
    for (unsigned i = 0; i < raw->nb_streams; i++) {
        auto ist = std::make_unique<InputStreamState>();
        ist->file_index = static_cast<int>(s.input_files.size());
        ist->st = raw->streams[i];
        ist->st->discard = AVDISCARD_ALL;
        s.input_streams.push_back(std::move(ist));
    }
    file->ctx = std::move(ctx);
    s.input_files.push_back(std::move(file));
    engine_settings().input_stream_potentially_available = 1;
    return ::testing::AssertionSuccess();
}

// Input stream indices (of all inputs) of one media type, in order.
inline std::vector<int> input_streams_of(AVMediaType type)
{
    std::vector<int> found;
    const auto& streams = engine_state().input_streams;
    for (std::size_t i = 0; i < streams.size(); i++)
        if (streams[i]->st->codecpar->codec_type == type)
            found.push_back(static_cast<int>(i));
    return found;
}

// One output group being applied: its dictionaries and its FileOptions.
struct OutputGroup {
    ArgumentGroup group;
    FileOptions o;
    OutputGroup() { reset(); }
    OutputGroup(const OutputGroup&) = delete;
    OutputGroup& operator=(const OutputGroup&) = delete;
    // Starts a fresh group (o points into this object, so it is never copied).
    void reset()
    {
        group = ArgumentGroup();
        group.definition = &kOutputGroup;
        o = FileOptions();
        o.group = &group;
    }
    // Applies one option as if it stood on the command line here.
    int apply(const char* key, const char* value) { return apply_option_by_name(&o, key, value); }
};

// A muxer of the named format with its OutputFileState, as open_output makes
// them before it creates streams.
inline AVFormatContext* add_output(const char* format, const std::string& filename)
{
    EngineState& s = engine_state();
    auto of = std::make_unique<OutputFileState>();
    of->first_output_stream = static_cast<int>(s.output_streams.size());
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, format, filename.c_str());
    of->ctx.reset(raw);
    s.output_files.push_back(std::move(of));
    return raw;
}

// Every test starts from an empty run with the engine's option table and the
// process-wide settings these tests touch at their defaults.
class OutputTest : public ::testing::Test {
protected:
    void SetUp() override { set_current_option_table(engine_options()); }
    // The records go before the test's own members (folders, option groups).
    void TearDown() override { clear_engine_lists(); }

private:
    FreshEngine fresh_;
};

}  // namespace cantora::test::outputs
