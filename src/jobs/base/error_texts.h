// The libraries' and the system's words for an error, in the language the
// user reads. Reasons a user sees quote them inside our own sentences
// ("cannot open (%1)"); the common ones have their Chinese in our catalogue,
// any other keeps the library's own English words, so nothing is lost.
// The engine's log itself stays as the engine wrote it.
#pragma once

#include <QString>

#include <string_view>

namespace cantora::jobs {

// For one of the media libraries' negative codes (AVERROR(ENOENT),
// AVERROR_INVALIDDATA, ...).
QString library_error_text(int code);

// For a system error number (errno).
QString system_error_text(int error);

// A line written in English by the engine or the libraries ("Error opening
// input files: No such file or directory"), with each library or system
// error text that stands at its end, after ": ", or in brackets put into
// the user's language; the rest of the line stays as it is.
QString error_line_text(std::string_view line);

}  // namespace cantora::jobs
