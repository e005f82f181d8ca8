/*
 * Turns the arguments of cantora-batch into options or one error text, then carries them out.
 * Parsing reads the options first, then the song lists, then settles the output folder, and last
 * replaces folders by their songs and looks up the swapped ones; each step needs the ones before
 * it. Running answers help and version at once, hands a conversion to run_batch_conversion, and
 * for a listing or a dry run probes the selected songs into a task list that it prints. Results go
 * to one stream and complaints to the other, and the worst outcome becomes the exit status.
 */
#include "cli/batch_command.h"

#include "cli/batch_conversion.h"
#include "jobs/base/cpu_count.h"
#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/output_files.h"
#include "jobs/songs/song_analysis.h"
#include "jobs/tasks/output_guard.h"
#include "jobs/tasks/song_search.h"
#include "jobs/tasks/task_list.h"
#include "platform/version.h"

#include <QString>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ostream>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace cantora::jobs {

namespace {

// One word an option accepts and the number stored for it. The parser lowers the user's value
// before comparing, so a word with a capital letter here would never match.
struct Choice {
    std::string_view word;
    std::int32_t value;
};

constexpr Choice standards[] = {{"pal", 0}, {"ntsc", 1}};
constexpr Choice types[] = {{"vcd", 0}, {"dvd", 1}};
constexpr Choice aspects[] = {{"4:3", 0}, {"16:9", 1}};
// The enumerators are cast to plain numbers so that one Choice type serves every option; the store
// function of --tracks casts them back.
constexpr Choice mappings[] = {
    {"left-right", static_cast<std::int32_t>(TrackMapping::Track1LeftTrack2Right)},
    {"right-left", static_cast<std::int32_t>(TrackMapping::Track1RightTrack2Left)},
    {"keep", static_cast<std::int32_t>(TrackMapping::KeepTracks)},
    {"vocal-left", static_cast<std::int32_t>(TrackMapping::VocalLeft)},
    {"vocal-right", static_cast<std::int32_t>(TrackMapping::VocalRight)},
};

// An option whose value is one word of a fixed set. A row in choice_options is enough for the
// parser to accept it and to word its errors; only the usage text has to be extended by hand.
struct ChoiceOption {
    // With its leading dashes, as it is compared with the typed name.
    std::string_view name;
    // A view, so the array it refers to must outlive the table; those used here have static
    // storage.
    std::span<const Choice> choices;
    // A plain function pointer, which lambdas without captures convert to, so the table can be
    // constexpr.
    void (*store)(ConversionSettings& settings, std::int32_t value);
};

constexpr ChoiceOption choice_options[] = {
    {"--standard", standards, [](ConversionSettings& s, std::int32_t v) { s.video_standard = v; }},
    {"--type", types, [](ConversionSettings& s, std::int32_t v) { s.encoding_type = v; }},
    {"--aspect", aspects, [](ConversionSettings& s, std::int32_t v) { s.aspect_choice = v; }},
    {"--tracks", mappings,
     [](ConversionSettings& s, std::int32_t v) { s.track_mapping = static_cast<TrackMapping>(v); }},
};

// Joins the words with bars for the error messages: --standard gives pal|ntsc. An empty result so
// far marks the first word, which gets no bar.
std::string choice_words(const ChoiceOption& option)
{
    std::string words;
    for (const Choice& choice : option.choices)
        words += (words.empty() ? "" : "|") + std::string(choice.word);
    return words;
}

// Empty options are what marks a failed parse. Callers test for them before reading anything else,
// and run_batch_command then prints the message and returns BATCH_EXIT_USAGE.
BatchParseResult usage_error(const QString& message)
{
    return BatchParseResult{std::nullopt, narrow_or_empty(message)};
}

// The usage text names this limit too, as a literal 64, so a change belongs in both places.
inline constexpr int MAX_JOBS = 64;
// Both loudness bounds are inclusive. They are written out again in the error message of
// --loudness and in the usage text, and must change together with them.
inline constexpr double MIN_LOUDNESS = -40;
inline constexpr double MAX_LOUDNESS = -5;

// Both ends belong to the range: for --jobs, 1 and 64 pass while 0 and 65 do not. Text that is no
// number and a number out of range both give nullopt, so the caller needs one message for the two.
std::optional<int> whole_number_in(const std::string& text, int low, int high)
{
    const std::optional<int> value = number_value<int>(text);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return value;
}

// Rows as refresh_task_list leaves them.
class CollectedRows final : public TaskListView {
public:
    // A refresh starts from an empty table, so rows of an earlier one do not pile up.
    void clear_rows() override { rows_.clear(); }
    void append_row(const QStringList& columns) override { rows_.push_back(columns); }
    // A printed table has no selection, and in the same way invalidate has nothing to redraw.
    int first_selected_row() const override { return -1; }
    void invalidate() override {}
    const std::vector<QStringList>& rows() const { return rows_; }

private:
    std::vector<QStringList> rows_;
};

// Each field shown escaped, and a tab inside one too, so that a name with a
// tab cannot shift the columns.
void print_tab_separated(std::ostream& out, const std::vector<std::string>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The escaping comes first. Tabs are replaced afterwards, so the backslash written for a
        // tab is not escaped a second time.
        std::string field = shown_text(fields[i]);
        // After a replacement the search goes on from the same position, where a backslash and a t
        // now stand; neither is a tab, so the loop moves on to the next one and ends.
        for (std::size_t tab = 0; (tab = field.find('\t', tab)) != std::string::npos;)
            field.replace(tab, 1, "\\t");
        out << (i ? "\t" : "") << field;
    }
    out << '\n';
}

// Finds what the song's vector needs found, printing each finding; the
// reason when the song cannot be analysed.
std::optional<QString> analyse_for_dry_run(const ConversionSettings& settings, ConversionTask& task, std::ostream& out)
{
    // No request means there is nothing to find for this song. That returns nullopt, the same as a
    // finished analysis: a text in the result is the one sign of failure.
    const std::optional<AnalysisRequest> request = analysis_request(settings, task);
    if (!request)
        return std::nullopt;
    const std::string program = engine_program_beside_this_one();
    SongProcessOptions options;
    options.environment = request->environment;
    SongProcess process(program, request->arguments, options);
    // Checked before waiting, since a process that did not start has no analysis to read.
    if (!process.started())
        return Text::tr("cannot start the conversion program %1: %2")
            .arg(from_narrow(program), error_line_text(process.start_error()));
    // The wait is an argument of the call, so it is over before read_analysis begins its work.
    const AnalysisResult result = read_analysis(*request, process, process.wait());
    if (result.failure)
        return result.failure;
    // Changes the caller's task in place, and the engine arguments are built from that task
    // afterwards. On a failure above, the task is left as it was.
    apply_analysis(result, task);
    // The leading # sets the findings apart from the line of arguments that follows on the same
    // stream.
    for (const std::string& finding : result.findings)
        out << "# " << shown_text(narrow_or_empty(task.path)) << ": " << shown_text(finding) << '\n';
    return std::nullopt;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that does not exist or
// cannot be examined gives false; it is then kept as a song, and its error comes out when it is
// probed.
bool names_folder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The songs the paths stand for, each once, and a line for each folder that
// could not be read or held no song.
void gather_songs(BatchOptions& options)
{
    // Passed to the search, which leaves the output folder out, so parsing must have settled it
    // before this function is called.
    const std::string output_folder = narrow_or_empty(options.settings.output_folder);
    std::vector<std::string> songs;
    // Kept across all the paths: with /ktv and /ktv/new both given, an unreadable /ktv/new turns
    // up in two searches but is named once.
    std::unordered_set<std::string> named_unreadable;
    for (const std::string& path : options.files) {
        if (!names_folder(path)) {
            songs.push_back(path);
            continue;
        }
        // One folder at a time, so a folder without songs can be named;
        // overlapping folders give their songs again, dropped below.
        const SongSearch found = find_songs({path}, output_folder);
        // The two lists run side by side: the error at a position belongs to the folder at the
        // same position.
        for (std::size_t i = 0; i < found.unreadable.size(); ++i)
            if (named_unreadable.insert(found.unreadable[i]).second)
                options.folder_problems.push_back(
                    narrow_or_empty(Text::tr("cannot read the folder %1 (%2)")
                                        .arg(from_narrow(found.unreadable[i]),
                                             system_error_text(found.unreadable_errors[i]))));
        // A folder that could not be read itself has been named above and is not also called
        // empty. If /ktv can be read, holds no song and has an unreadable folder /ktv/new under
        // it, both lines appear: /ktv/new as unreadable and /ktv as without songs.
        if (found.songs.empty() && (found.unreadable.empty() || found.unreadable.front() != path))
            options.folder_problems.push_back(narrow_or_empty(
                Text::tr("no songs (.mpg, .mpeg, .vob, .dat) in the folder %1").arg(from_narrow(path))));
        songs.insert(songs.end(), found.songs.begin(), found.songs.end());
    }
    // From here on files holds single songs and no folders, which the lookup of swapped songs and
    // the choice of a shard rely on.
    options.files = distinct_songs(songs);
}

}  // namespace

// Probes in parallel but reports in order. The returned results match songs position by position,
// refused ones included, while tasks receives the accepted songs alone, so positions in the two
// lists can differ.
std::vector<ProbeResult> probe_songs(const std::vector<SelectedSong>& songs, TaskList& tasks, std::ostream& err)
{
    // Each probe waits on a confined reader's child: as many at once as
    // there are CPUs to run them.
    std::vector<ProbeResult> results(songs.size());
    // The index of the next song nobody has taken, shared by the threads. It is declared outside
    // the block below so that it outlives them.
    std::atomic<std::size_t> next{0};
    {
        // Leaving this block destroys the jthreads, which joins them. The loop after it can
        // therefore read every result without a lock.
        std::vector<std::jthread> probes;
        // No more threads than songs, and none at all for an empty list.
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(usable_cpu_count()), songs.size());
        for (std::size_t i = 0; i < count; ++i)
            probes.emplace_back([&] {
                // The atomic increment hands each index to one thread, and results has its full
                // size from the start, so the threads write to different elements that never move.
                // With three songs and two threads the counter gives out 0, 1 and 2; the values 3
                // and 4 then end the two loops.
                for (std::size_t j; (j = next++) < songs.size();)
                    results[j] = probe_file(songs[j].path, ProbeMessageSink{});
            });
    }
    // Printing waits until all probes are done, so the messages come in the order of the songs,
    // whichever probe finished first.
    for (std::size_t j = 0; j < songs.size(); ++j) {
        const SelectedSong& song = songs[j];
        ProbeResult& result = results[j];
        // The reason lines explain every rejection; the library's words at
        // its error level come before them.
        for (const std::string& line : result.library_errors)
            err << "cantora-batch: " << shown_text(song.path) << ": " << shown_text(line) << '\n';
        if (result.task) {
            // The probe is given a path and nothing more; the output name and the swap were
            // decided when the songs were selected and are added to the task here.
            result.task->output_name = song.output_name;
            result.task->swap_tracks = song.swap_tracks;
            // A copy: the result returned to the caller keeps its own task.
            tasks.push_back(*result.task);
        } else {
            err << "cantora-batch: " << shown_text(song.path) << ": " << shown_text(narrow_or_empty(result.reason()))
                << '\n';
        }
    }
    return results;
}

// For a dry run, which reports a missing folder but does not make it. make_output_folder is the
// counterpart that does.
bool output_folder_exists(const BatchOptions& options, std::ostream& err)
{
    if (is_folder(options.settings.output_folder))
        return true;
    const QString folder = shown_text(options.settings.output_folder);
    err << "cantora-batch: " << narrow_or_empty(Text::tr("the output folder %1 does not exist").arg(folder)) << '\n';
    return false;
}

// A folder that is already there is accepted without a word. One that had to be made is announced,
// so that a mistyped path does not go unnoticed, and a failure is reported with its reason before
// false is returned.
bool make_output_folder(const BatchOptions& options, std::ostream& err)
{
    const QString& folder = options.settings.output_folder;
    if (is_folder(folder))
        return true;
    // An error text means failure; an empty result means the folder was made.
    if (const std::optional<QString> error = create_folder(folder)) {
        err << "cantora-batch: "
            << narrow_or_empty(Text::tr("cannot make the output folder %1: %2").arg(shown_text(folder), *error))
            << '\n';
        return false;
    }
    // On the error stream, which keeps the normal output free for results.
    err << "cantora-batch: " << narrow_or_empty(Text::tr("created the output folder %1").arg(shown_text(folder)))
        << '\n';
    return true;
}

// The context named in full: lupdate does not place this call in its namespace.
constexpr const char* kUsage
    = QT_TRANSLATE_NOOP("cantora::jobs::Text",
                        "Usage: cantora-batch [OPTION]... --output DIR FILE...\n"
                        "       cantora-batch [OPTION]... --output DIR --from LIST [FILE...]\n"
                        "       cantora-batch --list FILE...\n"
                        "Converts MPEG-1/MPEG-2 karaoke songs into VCD or DVD program streams: one\n"
                        "output per song, with the song's file name, in the output folder.\n"
                        "\n"
                        "A FILE (or a line of a LIST) that is a folder stands for every song under it,\n"
                        "sub-folders included, in natural name order (2 before 10): the files ending\n"
                        "in .mpg, .mpeg, .vob or .dat, in any case. Hidden entries, other files, the\n"
                        "output folder and links back into a folder already searched are passed\n"
                        "over; a folder that cannot be read, or holds no song, is named on standard\n"
                        "error and the batch goes on. A song given twice (the same file by the same\n"
                        "path, once links are followed) is taken once.\n"
                        "\n"
                        "  --standard pal|ntsc      video standard (default pal)\n"
                        "  --type vcd|dvd           encoding type (default vcd)\n"
                        "  --aspect 4:3|16:9        display aspect (default 4:3)\n"
                        "  --tracks left-right|right-left|keep|vocal-left|vocal-right\n"
                        "                           left-right: track 1 on the left channel and track 2\n"
                        "                           on the right (default); right-left: the reverse;\n"
                        "                           keep: copy the audio tracks unchanged, except on a\n"
                        "                           VCD: a lone track that is not MP2 at 44100 Hz is\n"
                        "                           coded to it, and two or more tracks are all coded\n"
                        "                           to MP2 sharing 224 kbit/s, what its multiplex holds\n"
                        "                           beside the picture; vocal-left, vocal-right: the\n"
                        "                           track with the singer, found in each song, on that\n"
                        "                           side (track 1 when unsure)\n"
                        "  --loudness LUFS          bring every song to this loudness (-40 to -5, such as\n"
                        "                           -16), measured per song before converting: one gain\n"
                        "                           for all its tracks, peaks held below -1 dBTP; kept\n"
                        "                           tracks are coded again to change their level.\n"
                        "                           Merged tracks are measured channel by channel, each\n"
                        "                           as if played on both speakers; the loudest sets the\n"
                        "                           gain\n"
                        "  --output DIR             output folder (needed except with --list); when\n"
                        "                           converting, a missing one is made (with the folders\n"
                        "                           above it) and standard error says so\n"
                        "  --from LIST              also convert the songs listed in the file LIST, one\n"
                        "                           path a line (UTF-8; relative paths from the current\n"
                        "                           folder), after the FILEs; may be given again. Each\n"
                        "                           list is read once: --from /dev/stdin and named\n"
                        "                           pipes work. Lines beginning with # are comments:\n"
                        "                           list a song named #x as ./#x\n"
                        "  --shard K/N              take only every N-th song, starting with the K-th\n"
                        "                           (1 <= K <= N), to share one list among N machines;\n"
                        "                           output names stay those of the whole list, so all\n"
                        "                           shards may write into one folder\n"
                        "  --swap SONG              the song SONG (one of the songs to convert) has its\n"
                        "                           first two tracks the other way round: they change\n"
                        "                           sides (or places, with keep) from what --tracks\n"
                        "                           would give; may be given again\n"
                        "  --swap-from LIST         --swap for each song listed in LIST, one a line\n"
                        "  --jobs N                 convert N songs at once, 1 to 64 (default: the CPUs\n"
                        "                           this process may use, at most 8)\n"
                        "  --stall-timeout S        end a song whose engine process sends neither\n"
                        "                           progress nor log for S seconds, 1 to 86400\n"
                        "                           (default 120; the clock stops while the batch is\n"
                        "                           paused or suspended with Ctrl+Z): it fails with\n"
                        "                           \"no progress for S s (the input stopped\n"
                        "                           delivering data?)\"\n"
                        "  --skip-existing          leave alone each song whose output name in the\n"
                        "                           output folder already holds the whole song: MPEG\n"
                        "                           video and audio, at least as long as the song less\n"
                        "                           2 %; any other file there is converted over. Such\n"
                        "                           songs count as skipped, not failed\n"
                        "  --report FILE            once the batch ends, write FILE: CSV in UTF-8, a\n"
                        "                           header and a row per song (refused ones last):\n"
                        "                           input, output, status (converted, skipped, failed,\n"
                        "                           cut short, not converted, refused), reason, song\n"
                        "                           length and time taken in seconds, singer's track\n"
                        "                           found (first, second, unknown or —), loudness gain\n"
                        "                           in dB (or —). FILE may not be a song or an output\n"
                        "  --no-confine             run each song's engine process and the reader\n"
                        "                           unconfined, for diagnosis: no system call filter,\n"
                        "                           no file access rules, no memory or file size\n"
                        "                           limits (as CANTORA_NO_CONFINE=1 does, for the\n"
                        "                           window too)\n"
                        "  --list                   probe the files and print the task table, one line\n"
                        "                           per accepted file: #, video streams, audio streams,\n"
                        "                           aspect, path, status, output name, separated by tabs\n"
                        "  --dry-run                print each task's engine arguments, separated by\n"
                        "                           tabs; convert nothing. Songs whose singer's track\n"
                        "                           or loudness must be found are analysed first, each\n"
                        "                           finding on a line of its own before the arguments:\n"
                        "                           '# SONG: vocal: ...' or '# SONG: loudness: ...'\n"
                        "  --help                   show this help\n"
                        "  --version                show the version\n"
                        "\n"
                        "Without --list or --dry-run the songs are converted, --jobs at a time, each\n"
                        "in an engine process of its own, with a bar for the song that started first\n"
                        "and one for the batch (plain progress lines when standard output is not a\n"
                        "terminal) and a summary at the end.\n"
                        "\n"
                        "Songs are strangers' files: this program never reads one itself. Probing and\n"
                        "the check of each written file run in confined readers, each written file\n"
                        "in a fresh one.\n"
                        "A song's engine process holds its song, its output file and its pipes only:\n"
                        "it may not create, rename or remove files, reach the network, run programs,\n"
                        "start processes, signal others or type into a terminal. Naming files is the\n"
                        "batch's job, in the output folder it opened at the start.\n"
                        "\n"
                        "A song's own name in the output folder only ever holds a complete\n"
                        "conversion, read back and checked by the reader. While it converts, a song\n"
                        "is written under a hidden temporary name in the output folder,\n"
                        "\".cantora-PID-XXXXXX-HOST.part\", removed when the song fails or is cut\n"
                        "short; a song whose input cannot be read to its end fails, and an earlier\n"
                        "file of its name stays as it was.\n"
                        "\n"
                        "Ctrl+C, the first three times, stops the running songs: each finishes a\n"
                        "shorter file, kept as \"NAME (cut short).EXT\" (\"NAME (cut short 2).EXT\",\n"
                        "...) beside its own name, never under it, and only when it holds at least\n"
                        "one whole picture; the songs not started are left. The fourth Ctrl+C ends\n"
                        "everything at once: the songs' processes are killed and their unfinished\n"
                        "files removed. Ctrl+Z pauses the running songs and suspends the batch; fg\n"
                        "resumes them. A closed standard output or error (cantora-batch ... | head)\n"
                        "stops the same way: nothing more starts, exit status 1.\n"
                        "\n"
                        "Every rejected file is named on standard error with the reason.\n"
                        "Exit status: 0 every file accepted (and, when converting, converted or\n"
                        "skipped, and the report written); 1 some file rejected, failed or not\n"
                        "reached, a folder unreadable or without songs, or the report not written;\n"
                        "2 usage error, an output folder that cannot be made (or, in a dry run,\n"
                        "is missing), or a report file that is a song or an output.\n");

// kUsage is only marked for the catalogue where it is defined; the lookup happens here, at each
// call, so it follows the language chosen at the start of the program. The English text is the
// lookup key: a changed word in it shows untranslated until the catalogue follows.
std::string batch_usage() { return narrow_or_empty(Text::tr(kUsage)); }

// Stops at the first error. An option given again replaces its earlier value, except for those
// that collect: --from, --swap and --swap-from add up. Options and files may come in any order,
// because lists, folders and swaps are dealt with after the loop.
BatchParseResult parse_batch_command_line(const std::vector<std::string>& arguments)
{
    BatchOptions options;
    bool list = false;
    bool dry_run = false;
    // Kept as typed and looked at after the loop, so the last --output counts. Empty means the
    // option was not given, which a listing allows.
    std::optional<std::string> output_text;
    std::vector<std::string> song_lists;
    std::vector<std::string> swap_names;
    std::vector<std::string> swap_lists;
    // Set by a bare --, after which arguments with a leading dash are files too: in "-- -x.mpg"
    // the second word is a song.
    bool only_files = false;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A single dash and an empty argument are taken as file names here, not as options.
        if (only_files || argument.empty() || argument[0] != '-' || argument == "-") {
            options.files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            only_files = true;
            continue;
        }
        std::string name = argument;
        std::optional<std::string> inline_value;
        // Splits at the first equals sign, so --output=/a=b gives the name --output and the value
        // /a=b. Arguments with a single dash are not split.
        if (const auto equals = argument.find('='); equals != std::string::npos && argument.starts_with("--")) {
            name = argument.substr(0, equals);
            inline_value = argument.substr(equals + 1);
        }
        // The value after an equals sign comes first, even an empty one; otherwise the next
        // argument is used up by moving i, so the loop does not see it again as a file. It is
        // taken even with a leading dash, which "--loudness -16" needs.
        const auto take_value = [&]() -> std::optional<std::string> {
            if (inline_value)
                return inline_value;
            if (i + 1 < arguments.size())
                return arguments[++i];
            return std::nullopt;
        };
        // For options without a value: --list=yes is refused and leaves the target unchanged.
        const auto flag = [&](bool& target) -> bool {
            if (inline_value)
                return false;
            target = true;
            return true;
        };

        // Returns at once, so the arguments after it are not examined and neither songs nor an
        // output folder are asked for. An error in an earlier argument has already been returned
        // by then.
        if (name == "--help" || name == "-h" || name == "--version") {
            options.mode = name == "--version" ? BatchMode::Version : BatchMode::Help;
            return BatchParseResult{options, {}};
        }
        if (name == "--list") {
            if (!flag(list))
                return usage_error(Text::tr("option %1 takes no value").arg("--list"));
            continue;
        }
        if (name == "--dry-run") {
            if (!flag(dry_run))
                return usage_error(Text::tr("option %1 takes no value").arg("--dry-run"));
            continue;
        }
        if (name == "--skip-existing") {
            if (!flag(options.settings.skip_existing))
                return usage_error(Text::tr("option %1 takes no value").arg("--skip-existing"));
            continue;
        }
        if (name == "--no-confine") {
            if (!flag(options.no_confine))
                return usage_error(Text::tr("option %1 takes no value").arg("--no-confine"));
            continue;
        }
        if (name == "--report") {
            const auto value = take_value();
            if (!value || value->empty())
                return usage_error(Text::tr("option --report needs a file"));
            // Refused while parsing, before any song is probed or converted, and not when the
            // report is due at the end.
            if (!round_trips(*value))
                return usage_error(Text::tr("the report file name is not valid UTF-8"));
            options.report_path = *value;
            continue;
        }
        if (name == "--output") {
            output_text = take_value();
            if (!output_text)
                return usage_error(Text::tr("option --output needs a folder"));
            continue;
        }
        if (name == "--jobs") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option --jobs needs a number of songs"));
            // One check covers both a value that is no number and one out of range; the message
            // repeats the limit and what was typed.
            const auto jobs = whole_number_in(*value, 1, MAX_JOBS);
            if (!jobs)
                return usage_error(Text::tr("option --jobs takes a whole number from 1 to %1, not '%2'")
                                       .arg(MAX_JOBS)
                                       .arg(from_narrow(*value)));
            options.jobs = *jobs;
            continue;
        }
        if (name == "--stall-timeout") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option --stall-timeout needs a number of seconds"));
            const auto seconds = whole_number_in(*value, 1, kMaxStallTimeoutSeconds);
            if (!seconds)
                return usage_error(
                    Text::tr("option --stall-timeout takes a whole number of seconds from 1 to %1, not '%2'")
                        .arg(kMaxStallTimeoutSeconds)
                        .arg(from_narrow(*value)));
            options.stall_timeout_seconds = *seconds;
            continue;
        }
        if (name == "--loudness") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option --loudness needs a loudness in LUFS, such as -16"));
            // The sign belongs to the value: -16 is accepted, 16 lies above the upper bound and is
            // refused.
            const std::optional<double> target = number_value<double>(*value);
            if (!target || *target < MIN_LOUDNESS || *target > MAX_LOUDNESS)
                return usage_error(
                    Text::tr("option --loudness takes a loudness from -40 to -5 LUFS, such as -16, not '%1'")
                        .arg(from_narrow(*value)));
            options.settings.loudness_target = *target;
            continue;
        }
        if (name == "--shard") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option --shard needs K/N, such as 1/4"));
            const auto shard = parse_shard(*value);
            if (!shard)
                return usage_error(Text::tr("option --shard takes K/N with K from 1 to N, such as 1/4, not '%1'")
                                       .arg(from_narrow(*value)));
            // Kept for select_songs, which gets the whole list together with the shard. Thinning
            // out files here would change the list that output names are drawn from.
            options.shard = *shard;
            continue;
        }
        // The lists are only noted here and read after the loop. Their songs therefore follow the
        // files of the command line wherever the option stands: "--from list.txt a.mpg" puts a.mpg
        // first.
        if (name == "--from" || name == "--swap-from") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option %1 needs a song list file").arg(from_narrow(name)));
            (name == "--from" ? song_lists : swap_lists).push_back(*value);
            continue;
        }
        if (name == "--swap") {
            const auto value = take_value();
            if (!value)
                return usage_error(Text::tr("option --swap needs a song"));
            // Compared with the songs once they are all known, so --swap may stand before the song
            // it names.
            swap_names.push_back(*value);
            continue;
        }
        // The table comes last: a name that got past all the checks above is either one of its
        // rows or unknown.
        const ChoiceOption* choice_option = nullptr;
        for (const ChoiceOption& candidate : choice_options)
            if (candidate.name == name)
                choice_option = &candidate;
        // The message shows the argument as typed, with its value, and not the shortened name.
        if (!choice_option)
            return usage_error(Text::tr("unknown option %1").arg(from_narrow(argument)));
        const auto value = take_value();
        if (!value)
            return usage_error(Text::tr("option %1 needs one of %2")
                                   .arg(from_narrow(name), from_narrow(choice_words(*choice_option))));
        bool known = false;
        // Makes the comparison ignore case, so PAL and Keep are accepted. The error below still
        // quotes the value as the user wrote it.
        const std::string lower = QString::fromStdString(*value).toLower().toStdString();
        // The words of one option differ from each other, so at most one is stored even though the
        // loop runs to its end.
        for (const Choice& choice : choice_option->choices) {
            if (choice.word == lower) {
                choice_option->store(options.settings, choice.value);
                known = true;
            }
        }
        if (!known)
            return usage_error(
                Text::tr("option %1 takes %2, not '%3'")
                    .arg(from_narrow(name), from_narrow(choice_words(*choice_option)), from_narrow(*value)));
    }

    // These checks wait for the end of the loop because the options that exclude each other may
    // come in either order.
    if (list && dry_run)
        return usage_error(Text::tr("--list and --dry-run cannot be combined"));
    if ((list || dry_run) && !options.report_path.empty())
        return usage_error(Text::tr("--report reports a conversion: not with %1").arg(list ? "--list" : "--dry-run"));
    // Converting is what happens when neither option is given.
    options.mode = list ? BatchMode::List : dry_run ? BatchMode::DryRun : BatchMode::Convert;
    for (const std::string& song_list : song_lists) {
        std::string error;
        // Adds the songs to those already in files, so several lists join in the order they were
        // given.
        if (!read_song_list(song_list, options.files, error))
            return usage_error(from_narrow(error));
    }
    // Asked after the lists, so that a list alone is enough, and before folders are searched. A
    // folder without songs passes here and is reported as a folder problem instead of a usage
    // error.
    if (options.files.empty())
        return usage_error(Text::tr("no input file given"));
    for (const std::string& swap_list : swap_lists) {
        std::string error;
        // Joins the names given with --swap, so both kinds are checked together below.
        if (!read_song_list(swap_list, swap_names, error))
            return usage_error(from_narrow(error));
    }
    // A listing may do without an output folder, but one that is given is checked in that mode
    // too.
    if (output_text) {
        if (!round_trips(*output_text))
            return usage_error(Text::tr("the output folder name is not valid UTF-8"));
        const auto folder = output_folder_from_text(from_narrow(*output_text));
        if (!folder)
            return usage_error(Text::tr("option --output needs a folder"));
        // Absolute, so the engine writes a local file whatever the folder is called.
        options.settings.output_folder = from_narrow(local_file_path(narrow_or_empty(*folder)));
    } else if (options.mode != BatchMode::List) {
        return usage_error(Text::tr("option --output is required"));
    }
    // Needs the output folder set above, and must come before the swaps are looked up, since a
    // swap names a single song that may have come out of a folder.
    gather_songs(options);
    // A song named wrongly would convert the wrong way round without a word.
    std::string missing;
    // The name that matches no song comes back in missing; empty means that all were found.
    options.swapped = songs_named(options.files, swap_names, missing);
    if (!missing.empty())
        return usage_error(
            Text::tr("--swap names %1, which is not one of the songs to convert").arg(from_narrow(missing)));
    return BatchParseResult{options, {}};
}

// Takes a failed parse as well as a good one, so a caller can pass the result on unexamined. The
// return value is the exit status.
int run_batch_command(const BatchParseResult& parsed, std::ostream& out, std::ostream& err)
{
    if (!parsed.options) {
        // The message may quote what the user typed, so it is escaped like a song's name.
        err << "cantora-batch: " << shown_text(parsed.error) << "\n"
            << narrow_or_empty(Text::tr("Try 'cantora-batch --help' for more information.")) << '\n';
        return BATCH_EXIT_USAGE;
    }
    const BatchOptions& options = *parsed.options;
    if (options.mode == BatchMode::Help) {
        out << batch_usage();
        return BATCH_EXIT_OK;
    }
    if (options.mode == BatchMode::Version) {
        out << "cantora-batch (Cantora) " << platform::program_version() << "\n" << platform::program_licence() << "\n";
        return BATCH_EXIT_OK;
    }
    // Named first, so they stand above the songs' lines; each counts like a rejected song.
    for (const std::string& problem : options.folder_problems)
        err << "cantora-batch: " << shown_text(problem) << '\n';
    // The status to return if all else goes well: one folder problem is enough to make it
    // BATCH_EXIT_REJECTED.
    const int folder_status = options.folder_problems.empty() ? BATCH_EXIT_OK : BATCH_EXIT_REJECTED;
    if (options.mode == BatchMode::Convert) {
        // Read by each song's process (confinement.h).
        if (options.no_confine)
            ::setenv(kNoConfineVariable, "1", 1);
        // The default console is passed because batch_main, which sets up the terminal and the
        // signals, calls run_batch_conversion itself when it converts.
        const int status = run_batch_conversion(options, out, err, BatchConsole{});
        // A failure of the conversion keeps its own status; the folder status takes effect only
        // after a success. If every song converts but one folder was empty, the result is
        // BATCH_EXIT_REJECTED.
        return status == BATCH_EXIT_OK ? folder_status : status;
    }
    // Checked before the probes, so a wrong folder is reported without waiting for them.
    if (options.mode == BatchMode::DryRun && !output_folder_exists(options, err))
        return BATCH_EXIT_USAGE;

    TaskList tasks;
    // Starts from the folder status and from here on is only ever set to BATCH_EXIT_REJECTED, so a
    // later good song cannot hide an earlier failure.
    int status = folder_status;
    const std::vector<SelectedSong> songs = select_songs(options.files, options.shard, options.swapped);
    // The reason for each refusal has been printed by probe_songs; here it only counts towards the
    // status. Accepted songs go on to be printed all the same.
    for (const ProbeResult& result : probe_songs(songs, tasks, err))
        if (!result.accepted())
            status = BATCH_EXIT_REJECTED;

    if (options.mode == BatchMode::List) {
        CollectedRows rows;
        // Fills the same table a window would show, which keeps the printed columns in step with
        // it.
        refresh_task_list(tasks, rows);
        // The index serves both lists, which holds as long as refresh_task_list appends one row
        // per task in the order of tasks.
        for (std::size_t i = 0; i < rows.rows().size(); ++i) {
            std::vector<std::string> fields;
            for (const QString& column : rows.rows()[i])
                fields.push_back(narrow_or_empty(column));
            // The output name is not among the view's columns and is added as the last field.
            fields.push_back(narrow_or_empty(tasks[i].output_name));
            print_tab_separated(out, fields);
        }
    } else {
        InputIndex inputs;
        // All tasks go in before the first check, so each check knows the whole list, later songs
        // included.
        inputs.add(tasks);
        for (std::size_t position = 0; position < tasks.size(); ++position) {
            // Comes before the analysis, so no engine process is started for a song that is
            // refused anyway. The other songs go on.
            if (const auto conflict = inputs.check(tasks, position, options.settings)) {
                err << "cantora-batch: " << shown_text(narrow_or_empty(tasks[position].path)) << ": "
                    << shown_text(narrow_or_empty(*conflict)) << '\n';
                status = BATCH_EXIT_REJECTED;
                continue;
            }
            // A reference, not a copy: the analysis writes what it finds into this task, and the
            // arguments below are built from it.
            ConversionTask& task = tasks[position];
            // Prints its findings to the same stream first, so they stand directly above the
            // song's arguments. A song that cannot be analysed gets no line of arguments.
            if (const std::optional<QString> failure = analyse_for_dry_run(options.settings, task, out)) {
                err << "cantora-batch: " << shown_text(narrow_or_empty(task.path)) << ": "
                    << shown_text(narrow_or_empty(*failure)) << '\n';
                status = BATCH_EXIT_REJECTED;
                continue;
            }
            // One line per song, with a tab inside an argument shown as \t so that it cannot be
            // taken for a separator.
            print_tab_separated(out, to_narrow_arguments(build_engine_arguments(options.settings, task)).strings());
        }
    }
    out.flush();
    return status;
}

}  // namespace cantora::jobs
