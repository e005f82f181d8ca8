/*
 * Feeds arbitrary bytes to the code that reads a song process's progress and log streams, and to
 * the code that reads a song list, and checks promises about the results. Each entry function
 * returns 0 when the promises hold, -1 when the input could not be used, and kFuzzFault after
 * printing the promise that broke. Text that comes out of either one goes through the same display
 * checks.
 */
#include "support/fuzz_batch_inputs.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/shown_text.h"
#include "jobs/songs/engine_log_capture.h"
#include "jobs/tasks/song_selection.h"
#include "support/fuzz_inputs.h"

#include <QSet>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cantora::test {

namespace {

// Returns the fault code so that a check can report and leave in one statement. The offending text
// is itself passed through shown_text before it reaches the terminal.
int fault(const char* promise, std::string_view text)
{
    std::fprintf(stderr, "fuzz: %s: \"%s\"\n", promise, jobs::shown_text(text).c_str());
    return kFuzzFault;
}

// What is shown of a stranger's text, narrow and wide, holds nothing a
// terminal or a widget acts on, and showing it again changes nothing.
int check_shown(std::string_view text)
{
    const std::string shown = jobs::shown_text(text);
    if (!jobs::safe_to_show(shown))
        return fault("shown text keeps a control", text);
    if (jobs::shown_text(shown) != shown)
        return fault("shown text shown again changes", text);
    if (!jobs::safe_to_show(jobs::shown_lines(text), true))
        return fault("shown lines keep a control", text);
    const std::string wide = jobs::narrow_or_empty(jobs::shown_text(jobs::from_narrow(text)));
    if (!jobs::safe_to_show(wide))
        return fault("shown wide text keeps a control", text);
    return 0;
}

// Hands the bytes over in chunks, so that lines get cut at arbitrary places as they would be when
// read from a pipe. The last chunk may be shorter, and piece must not be 0 or the loop would not
// advance.
template <typename Reader>
void feed_in_pieces(Reader& reader, std::string_view bytes, std::size_t piece)
{
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.substr(at, piece));
}

}  // namespace

int run_song_streams_input(const std::uint8_t* data, std::size_t size)
{
    // The first three bytes steer the run: one for the chunk size and two for the split.
    if (size < 3)
        return -1;
    // Gives 1 to 97, never 0: a byte of 97 gives 1, and 96 gives 97.
    const std::size_t piece = 1 + data[0] % 97;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    // Reads two bytes as a little-endian number: 0x10 and 0x01 give 0x0110, or 272. It is capped
    // at the length, so the log part may be empty.
    const std::size_t split = std::min<std::size_t>(data[1] | data[2] << 8, bytes.size());
    const std::string_view progress = bytes.substr(0, split);
    const std::string_view log_bytes = bytes.substr(split);

    jobs::ProgressStreamReader progress_reader;
    feed_in_pieces(progress_reader, progress, piece);
    // Collects the keys straight from the input, independently of the reader, to know what to ask
    // it for. Only lines ended by a newline count, and the set drops repeated keys.
    std::set<std::string, std::less<>> keys;
    for (std::size_t start = 0; start < progress.size();) {
        std::size_t end = progress.find('\n', start);
        if (end == std::string_view::npos)
            break;
        const std::string_view line = progress.substr(start, end - start);
        if (const std::size_t equals = line.find('='); equals != std::string_view::npos)
            keys.emplace(line.substr(0, equals));
        start = end + 1;
    }
    // These keys are asked for even when the input lacks them.
    for (const char* key : {"vocal", "vocal_finding", "loudness_finding", "loudness_gain", "input", "read_error"})
        keys.emplace(key);
    std::size_t kept = 0;
    for (const std::string& key : keys) {
        const std::string value = progress_reader.reported(key);
        if (value.size() > jobs::ProgressStreamReader::kLongestLine)
            return fault("a progress value longer than a kept line", key);
        // Counts the keys that have a value, for the bound checked after the loop. The two number
        // conversions that follow are run just to see that they cope with any text; their results
        // are dropped.
        kept += !value.empty();
        (void)jobs::number_value<double>(value);
        (void)jobs::number_value<std::int64_t>(value);
        if (const int found = check_shown(value))
            return found;
    }
    if (kept > jobs::ProgressStreamReader::kMostKeys)
        return fault("more progress keys kept than the bound", std::to_string(kept));

    jobs::EngineLog log;
    jobs::FramedLogReader log_reader(log);
    feed_in_pieces(log_reader, log_bytes, piece);
    // Ends the stream before the log is looked at, as the input may stop in the middle of a line.
    log_reader.finish();
    const std::string text = log.text();
    if (!jobs::safe_to_show(text, true))
        return fault("the log keeps a control", text);
    // An upper limit on the log's size: the head lines, the tail lines and one more, each allowed
    // four characters for every byte of the longest line plus eight. However long the input is,
    // the text must stay within it.
    const std::size_t most = (jobs::EngineLog::kHeadLines + jobs::EngineLog::kTailLines + 1)
                             * (4 * jobs::FramedLogReader::kLongestLine + 8);
    if (text.size() > most)
        return fault("the log grew past its bound", std::to_string(text.size()));
    const std::string error = log.telling_error();
    if (!jobs::safe_to_show(error))
        return fault("the telling error keeps a control", error);
    if (!jobs::safe_to_show(jobs::narrow_or_empty(jobs::error_line_text(error))))
        return fault("the worded error keeps a control", error);
    return check_shown(log_bytes);
}

int run_song_list_input(const std::uint8_t* data, std::size_t size)
{
    // The same scratch file is overwritten for each input.
    const std::string path = fuzz_scratch_folder() + "/songs.txt";
    {
        // The inner block closes the file before read_song_list opens it; otherwise bytes could
        // still sit in the stream's buffer.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out)
            return -1;
    }
    std::vector<std::string> paths;
    std::string error;
    if (!jobs::read_song_list(path, paths, error)) {
        // A refused list is a valid outcome, but only with a reason the user can be shown.
        if (error.empty())
            return fault("a list refused without a word", {});
        return check_shown(error);
    }
    for (const std::string& song : paths) {
        // Only one '\r' is a line end: "a.mpg\r\r\n" names "a.mpg\r", which a file may be called.
        const bool blank = song.find_first_not_of(" \t") == std::string::npos;
        // No kept entry may be blank, start with '#', or contain a newline or a zero byte.
        if (blank || song.starts_with('#') || song.find('\n') != std::string::npos
            || song.find('\0') != std::string::npos)
            return fault("a list line kept that should have been dropped", song);
        if (const int found = check_shown(song))
            return found;
    }
    // Names have to be unique within one shard's selection, so the set starts empty for each of
    // the two.
    for (const jobs::Shard shard : {jobs::Shard{1, 1}, jobs::Shard{2, 3}}) {
        QSet<QString> names;
        for (const jobs::SelectedSong& song : jobs::select_songs(paths, shard)) {
            // Names are compared without regard to case, because "A.mpg" and "a.mpg" are the same
            // file on some file systems.
            if (names.contains(song.output_name.toCaseFolded()))
                return fault("two songs given one output name", jobs::narrow_or_empty(song.output_name));
            names.insert(song.output_name.toCaseFolded());
            if (const int found = check_shown(jobs::narrow_or_empty(song.output_name)))
                return found;
        }
    }
    return 0;
}

}  // namespace cantora::test
