/*
 * Turns error codes into words for the user through one table of codes and English texts. A listed
 * code has its text translated on request; another keeps the English of the library or of
 * strerror. A whole log line goes the other way: it is searched for each English text in the
 * table, and those that stand alone are swapped for their translation. The English strings thus
 * serve both as translation keys and as search patterns, so an edit to one affects both uses.
 */
#include "jobs/base/error_texts.h"

#include "engine/error_text.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>

namespace cantora::jobs {

namespace {

// The English is the libraries' and the C library's own wording, which the
// engine's log carries: error_line_text finds the words by it.
struct KnownError {
    int code;  // as the media libraries give it: AVERROR(errno) for the system's
    const char* text;
};

// QT_TRANSLATE_NOOP only marks a text for the catalogue and leaves the plain English here; the
// lookup happens at Text::tr, so a change of language shows on the next call.
constexpr KnownError kKnownErrors[] = {
    {AVERROR(ENOENT), QT_TRANSLATE_NOOP("cantora::jobs::Text", "No such file or directory")},
    {AVERROR(EACCES), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Permission denied")},
    {AVERROR(EPERM), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Operation not permitted")},
    {AVERROR(ENOSPC), QT_TRANSLATE_NOOP("cantora::jobs::Text", "No space left on device")},
    {AVERROR(EDQUOT), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Disk quota exceeded")},
    {AVERROR(EROFS), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Read-only file system")},
    {AVERROR(ENAMETOOLONG), QT_TRANSLATE_NOOP("cantora::jobs::Text", "File name too long")},
    {AVERROR(EIO), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Input/output error")},
    {AVERROR(EISDIR), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Is a directory")},
    {AVERROR(ENOTDIR), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Not a directory")},
    {AVERROR(EEXIST), QT_TRANSLATE_NOOP("cantora::jobs::Text", "File exists")},
    {AVERROR(EFBIG), QT_TRANSLATE_NOOP("cantora::jobs::Text", "File too large")},
    {AVERROR(ENOMEM), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Cannot allocate memory")},
    {AVERROR(EINVAL), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Invalid argument")},
    {AVERROR(EMFILE), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Too many open files")},
    {AVERROR(ELOOP), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Too many levels of symbolic links")},
    {AVERROR(ENXIO), QT_TRANSLATE_NOOP("cantora::jobs::Text", "No such device or address")},
    {AVERROR(EBUSY), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Device or resource busy")},
    {AVERROR(EPIPE), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Broken pipe")},
    {AVERROR(ETXTBSY), QT_TRANSLATE_NOOP("cantora::jobs::Text", "Text file busy")},
    {AVERROR_INVALIDDATA, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Invalid data found when processing input")},
    {AVERROR_EOF, QT_TRANSLATE_NOOP("cantora::jobs::Text", "End of file")},
    {AVERROR_DECODER_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Decoder not found")},
    {AVERROR_ENCODER_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Encoder not found")},
    {AVERROR_DEMUXER_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Demuxer not found")},
    {AVERROR_MUXER_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Muxer not found")},
    {AVERROR_STREAM_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Stream not found")},
    {AVERROR_OPTION_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Option not found")},
    {AVERROR_FILTER_NOT_FOUND, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Filter not found")},
    {AVERROR_UNKNOWN, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Unknown error occurred")},
    {AVERROR_EXTERNAL, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Generic error in an external library")},
    {AVERROR_BUG, QT_TRANSLATE_NOOP("cantora::jobs::Text", "Internal bug, should not have happened")},
};

// Null is no failure: the callers then fall back to the English wording.
const KnownError* known_error(int code)
{
    for (const KnownError& known : kKnownErrors)
        if (known.code == code)
            return &known;
    return nullptr;
}

// The words stand alone: the whole line, after ": " or "(", before ")" or
// the end, so a longer phrase that merely holds them stays as it is.
bool stands_alone(const QString& line, qsizetype at, qsizetype length)
{
    // In "Error opening input files: No such file or directory" the words begin at 27, positions
    // 25 and 26 hold ": ", and 27 + 25 = 52 is the line's size, so both tests pass. Checking at >=
    // 2 keeps mid from a negative position.
    const bool starts = at == 0 || line.at(at - 1) == u'(' || (at >= 2 && line.mid(at - 2, 2) == QLatin1String(": "));
    const qsizetype end = at + length;
    const bool ends = end == line.size() || line.at(end) == u')';
    return starts && ends;
}

}  // namespace

QString library_error_text(int code)
{
    if (const KnownError* known = known_error(code))
        return Text::tr(known->text);
    return from_narrow(engine::library_error_text(code));
}

QString system_error_text(int error)
{
    // AVERROR negates an errno, so ENOENT, 2 on Linux, is looked up as -2. Zero and negative
    // numbers go straight to strerror.
    if (error > 0)
        if (const KnownError* known = known_error(AVERROR(error)))
            return Text::tr(known->text);
    return from_narrow(std::strerror(error));
}

QString error_line_text(std::string_view line)
{
    QString text = from_narrow(line);
    for (const KnownError& known : kKnownErrors) {
        const QString english = QString::fromLatin1(known.text);
        const QString translated = Text::tr(known.text);
        // tr gives the source text back when it finds no translation, so in English the line comes
        // through unchanged.
        if (translated == english)
            continue;
        for (qsizetype at = text.indexOf(english); at >= 0; at = text.indexOf(english, at + 1)) {
            if (!stands_alone(text, at, english.size()))
                continue;
            text.replace(at, english.size(), translated);
            // Together with the loop's at + 1 this resumes the search just past the inserted
            // words, whose length may differ from the English: 9 characters put in at 27 make at
            // 35, and the search goes on from 36.
            at += translated.size() - 1;
        }
    }
    return text;
}

}  // namespace cantora::jobs
