/*
 * Carries how the reading of a song's input ended from one process to another as text, and words
 * the verdict on the whole run. song_check_report writes the lines and song_check_from reads them
 * back through the same keys and word table. The caller fills in written from the read-back before
 * incomplete_song_reason, which judges the input first and the output second, or holds_a_picture
 * looks at it.
 */
#include "jobs/songs/song_check.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

#include <array>
#include <string_view>
#include <utility>

namespace cantora::jobs {

namespace {

constexpr char kInputKey[] = "input";
constexpr char kReadToKey[] = "input_read_to";
constexpr char kReadErrorKey[] = "input_error";

// Each InputReading needs its word here: one without would send no input line, and song_check_from
// would then return nullopt.
constexpr std::array<std::pair<InputReading, std::string_view>, 4> kReadingWords{{
    {InputReading::Complete, "complete"},
    {InputReading::ReadError, "read-error"},
    {InputReading::Shrunk, "shrunk"},
    {InputReading::Unfinished, "unfinished"},
}};

// Nothing is escaped, so a line break inside the value would start another line; hence one_line
// around the library's words below.
std::string line(const char* key, const std::string& value) { return std::string(key) + "=" + value + "\n"; }

}  // namespace

std::string song_check_report(const SongCheck& check)
{
    std::string report;
    for (const auto& [reading, word] : kReadingWords)
        if (reading == check.input)
            report += line(kInputKey, std::string(word));
    report += line(kReadToKey, decimal_text(check.read_to_seconds, 2));
    if (!check.read_error.empty())
        report += line(kReadErrorKey, one_line(check.read_error));
    return report;
}

std::optional<SongCheck> song_check_from(const std::function<std::string(const std::string&)>& reported)
{
    const std::string input = reported(kInputKey);
    if (input.empty())
        return std::nullopt;
    SongCheck check;
    // A word not in the table leaves the default, Unfinished, so the song counts as incomplete
    // rather than whole.
    for (const auto& [reading, word] : kReadingWords)
        if (input == word)
            check.input = reading;
    check.read_to_seconds = number_value<double>(reported(kReadToKey)).value_or(0);
    check.read_error = reported(kReadErrorKey);
    return check;
}

std::optional<QString> incomplete_song_reason(const SongCheck& check, int audio_streams,
                                              const std::string& telling_line)
{
    // A cut-short input decides alone, even when the output holds all its streams.
    if (check.input != InputReading::Complete) {
        const QString seconds = QString::number(check.read_to_seconds, 'f', 1);
        QString reason;
        switch (check.input) {
        case InputReading::Shrunk:
            reason = Text::tr("the song could be read only to %1 s: the file became shorter while it converted")
                         .arg(seconds);
            break;
        case InputReading::Unfinished:
            reason = Text::tr("the song was read only to %1 s: the engine stopped before its end").arg(seconds);
            break;
        default: {
            // The log's telling line is preferred to the library's words; with neither, only the
            // seconds are told.
            const std::string& said = telling_line.empty() ? check.read_error : telling_line;
            reason = said.empty() ? Text::tr("the song could be read only to %1 s").arg(seconds)
                                  : Text::tr("the song could be read only to %1 s: %2").arg(seconds, error_line_text(said));
            break;
        }
        }
        return reason;
    }
    const WrittenStreams& written = check.written;
    // Zero bytes give "nothing was written" even with an error set; 500 bytes without streams give
    // the read-back's error if there is one.
    if (written.bytes == 0 || (written.video_streams == 0 && written.audio_streams == 0))
        return written.error.empty() || written.bytes == 0
                   ? Text::tr("nothing was written")
                   : Text::tr("the output cannot be read back: %1").arg(error_line_text(written.error));
    if (written.video_streams == 0)
        return Text::tr("no picture in the output");
    if (written.audio_streams == 0)
        return Text::tr("no audio in the output");
    // Two asked for and one found fails; more than asked for passes.
    if (written.audio_streams < audio_streams)
        return Text::tr("only %1 of %2 audio tracks in the output").arg(written.audio_streams).arg(audio_streams);
    return std::nullopt;
}

bool holds_a_picture(const SongCheck& check) { return check.written.pictures > 0; }

}  // namespace cantora::jobs
