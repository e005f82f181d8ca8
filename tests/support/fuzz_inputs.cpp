/*
 * Feeds raw bytes to four parts of the program: the option phase, the song probe, the parsing of a
 * reader's answer, and a whole conversion. Song bytes are first written under one scratch folder,
 * then probed through a descriptor; the conversion goes on from the probe's task to an argument
 * vector and the engine. File names in that folder are fixed and overwritten by the next input, so
 * inputs must run one after another within a process.
 */
#include "support/fuzz_inputs.h"

#include "engine/filters/graph_options.h"
#include "engine/options/option_framework.h"
#include "engine/options/option_handlers.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/engine_entry.h"
#include "engine/transcode/option_table.h"
#include "jobs/base/confined_reader.h"
#include "jobs/base/narrow_text.h"
#include "jobs/songs/output_check.h"
#include "jobs/tasks/engine_arguments.h"
#include "jobs/tasks/input_probe.h"
#include "platform/conversion_control.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace cantora::test {

namespace {

struct ScratchFolder {
    std::string path;
    ScratchFolder()
    {
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
        std::error_code ignored;
        // With the error_code overload a failed lookup gives an empty root, not an exception, and
        // the pattern then names a folder relative to the working directory.
        const std::filesystem::path root = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path(ignored);
        std::string pattern = (root / "cantora-fuzz-XXXXXX").string();
        // mkdtemp writes the chosen letters over the XXXXXX in place, so on success pattern itself
        // holds the new folder's path.
        if (::mkdtemp(pattern.data()))
            path = pattern;
        else
            path = root.string();
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        // When mkdtemp failed, path is the shared root itself; looking for the prefix keeps the
        // destructor from deleting everything in it.
        if (path.find("cantora-fuzz-") != std::string::npos)
            std::filesystem::remove_all(path, ignored);
    }
};

bool write_bytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Options whose handlers open a URL, read a file or start the report file
// while the group is applied: a fuzzer must not write or read wherever an
// input points.
bool reaches_outside(const std::vector<std::string>& arguments)
{
    using namespace cantora::engine;
    // Index 0 is the program name. Every later text that starts with '-' is looked up, even one
    // that would be an option's value, so the check can skip more inputs than it strictly has to.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& text = arguments[i];
        if (text.size() < 2 || text[0] != '-')
            continue;
        const OptionEntry* entry = lookup_option(engine_options(), text.c_str() + 1);
        if (!entry || !entry->name)
            continue;
        // Comparing handlers rather than names also catches any other option name that shares one
        // of these handlers.
        if (entry->handler == progress_option || entry->handler == filter_complex_script_option
            || entry->handler == report_option)
            return true;
    }
    return false;
}

// What options may have changed for the whole process, put back as found.
class ProcessSettingsGuard {
public:
    ProcessSettingsGuard() : level_(av_log_get_level()), flags_(av_log_get_flags()) {}
    ~ProcessSettingsGuard()
    {
        // The settings, the allocation limit and the CPU flags go to fixed defaults, while the log
        // level and flags return to the values saved in the constructor. For av_force_cpu_flags,
        // -1 means detecting the processor's flags again.
        engine::engine_settings() = engine::EngineSettings{};
        av_log_set_level(level_);
        av_log_set_flags(flags_);
        av_max_alloc(INT_MAX);
        av_force_cpu_flags(-1);
    }
    ProcessSettingsGuard(const ProcessSettingsGuard&) = delete;
    ProcessSettingsGuard& operator=(const ProcessSettingsGuard&) = delete;

private:
    int level_;
    int flags_;
};

}  // namespace

jobs::ConversionSettings settings_from_choices(std::uint8_t choices)
{
    jobs::ConversionSettings settings;
    settings.video_standard = choices & 1;
    settings.encoding_type = (choices >> 1) & 1;
    settings.aspect_choice = (choices >> 2) & 1;
    // Worked example: 0x1D is binary 11101, so standard 1, type 0, aspect 1, and mapping bits 3,
    // which the remainder turns into 0. Without it the cast could give a fourth value. Bits 5 to 7
    // have no effect.
    settings.track_mapping = static_cast<jobs::TrackMapping>(((choices >> 3) & 3) % 3);
    return settings;
}

const std::string& fuzz_scratch_folder()
{
    // Made at the first call and destroyed at normal process exit, which is when the folder is
    // removed.
    static const ScratchFolder folder;
    return folder.path;
}

std::vector<std::string> split_nul_separated(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> texts;
    std::string current;
    for (std::size_t i = 0; i < size && texts.size() < 256; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // Adds a last text that had no NUL after it. "a\0b" gives a and b, "a\0" gives just a, and
    // empty input gives one empty text, so the result is never empty and argv[0] always exists.
    if (texts.size() < 256 && (!current.empty() || texts.empty()))
        texts.push_back(current);
    return texts;
}

int run_arguments_input(const std::uint8_t* data, std::size_t size)
{
    using namespace cantora::engine;
    std::vector<std::string> texts = split_nul_separated(data, size);
    if (reaches_outside(texts))
        return -1;
    // The pointers lead into the strings of texts, so texts must neither change nor go away while
    // argv is in use. The closing null is not counted in the argument count passed on.
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // Declared outside the inner block so that its destructor runs last, after engine_cleanup.
    ProcessSettingsGuard guard;
    avformat_network_init();
    {
        // The inner block ends the life of the split groups before engine_cleanup runs. A split
        // that fails applies nothing, but the cleanup still follows and the input counts as run.
        SplitArguments split;
        if (split_arguments(split, engine_options(), static_cast<int>(texts.size()), argv.data()) >= 0) {
            apply_group_options(nullptr, split.global);
            for (auto& groups : split.groups) {
                for (ArgumentGroup& group : groups) {
                    FileOptions options;
                    options.group = &group;
                    apply_group_options(&options, group);
                }
            }
        }
    }
    // What the applied options left in the run's state (complex graphs, a
    // preset's values) goes as it does after a real run.
    engine_cleanup(0);
    return 0;
}

namespace {

// The probe as the reader's child makes it, in this process so that a fault
// is seen here, and its answer read back as the batch reads it.
jobs::ProbeResult probe_in_this_process(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // The result is turned into answer text and parsed back, so one input exercises both
    // directions.
    jobs::ProbeResult result = jobs::probe_result_from_answer(jobs::probe_answer(jobs::probe_song_descriptor(fd)));
    ::close(fd);
    // The probe was given a descriptor and no name, so the path and file name are filled in here,
    // and just when there is a task to hold them.
    if (result.task) {
        result.task->path = jobs::from_narrow(path);
        result.task->file_name = jobs::file_name_of(result.task->path);
    }
    return result;
}

}  // namespace

int run_probe_input(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzz_scratch_folder() + "/probe-input.mpg";
    if (!write_bytes(path, data, size))
        return -1;
    const jobs::ProbeResult result = probe_in_this_process(path);
    (void)result.reason();
    return 0;
}

int run_answer_input(const std::uint8_t* data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const jobs::ProbeResult result = jobs::probe_result_from_answer(answer);
    (void)result.reason();
    // The same bytes are read a second time as a check's answer; a key that is absent is handed
    // over as an empty string.
    const jobs::WrittenStreams found = jobs::written_streams_from_answer(
        [&answer](const std::string& key) { return jobs::answer_value(answer, key).value_or(std::string()); });
    (void)found;
    return 0;
}

std::vector<std::string> engine_input_arguments(std::uint8_t choices, const jobs::ConversionTask& task,
                                                const std::string& output_folder)
{
    jobs::ConversionSettings settings = settings_from_choices(choices);
    settings.output_folder = jobs::from_narrow(output_folder + "/");
    jobs::NarrowArguments narrow = jobs::to_narrow_arguments(jobs::build_engine_arguments(settings, task));
    std::vector<std::string> arguments = narrow.strings();
    // A few pictures and a fraction of a second: enough to pass through
    // set-up, decoding, filtering, encoding and the trailer.
    const std::vector<std::string> limits{"-frames:v", "8", "-t", "0.4"};
    // Inserting before the last element keeps the output path at the end, since output options
    // must stand before the file they apply to. The vector must not be empty, or end() - 1 would
    // be invalid.
    arguments.insert(arguments.end() - 1, limits.begin(), limits.end());
    return arguments;
}

int run_engine_input(const std::uint8_t* data, std::size_t size, EngineInputOutcome* outcome)
{
    if (size < 1)
        return -1;
    const std::string& folder = fuzz_scratch_folder();
    const std::string input = folder + "/song.mpg";
    // The choices byte is not part of the song, so a one-byte input probes an empty file.
    if (!write_bytes(input, data + 1, size - 1))
        return -1;
    const jobs::ProbeResult probe = probe_in_this_process(input);
    // Filled before the acceptance test, so a refused song reports status 0. When the function
    // returns -1 the outcome is left untouched.
    if (outcome)
        *outcome = EngineInputOutcome{probe.accepted(), 0};
    if (!probe.accepted())
        return 0;

    const std::string output_folder = folder + "/out";
    std::error_code ignored;
    std::filesystem::create_directories(output_folder, ignored);
    std::vector<std::string> arguments = engine_input_arguments(data[0], *probe.task, output_folder);
    std::vector<char*> argv;
    for (std::string& text : arguments)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // Set before each run, so that a state left by an earlier run does not carry over into this
    // one.
    platform::conversion_control().run_state.store(platform::RunState::Running);
    const int status = engine::run_engine(static_cast<int>(arguments.size()), argv.data());
    if (outcome)
        outcome->status = status;
    // Clears the output between inputs; an error, such as no file having been written, is ignored.
    std::filesystem::remove(output_folder + "/song.mpg", ignored);
    return 0;
}

}  // namespace cantora::test
