// Wide (QString) and narrow (UTF-8) text at the boundary between the job
// logic and the media libraries, and the local-file form of a path.
//
// Narrow text is UTF-8 throughout. A wide text that has no UTF-8 form (an
// unpaired surrogate) gives no narrow text; a narrow path that is not valid
// UTF-8 does not survive the round trip to wide text and back, so callers
// treat both like a file that cannot be opened.
#pragma once

#include <QString>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace cantora::jobs {

std::optional<std::string> to_narrow(const QString& text);

// to_narrow, or an empty text when there is none: for messages, and for
// paths, where the empty one fails like a file that cannot be opened.
std::string narrow_or_empty(const QString& text);

// Invalid UTF-8 sequences become U+FFFD.
QString from_narrow(std::string_view text);

// True when from_narrow(text) converts back to exactly these bytes.
bool round_trips(std::string_view text);

// The path as the media libraries must see it to read a local file: a
// relative path is made absolute against the current folder, so that a name
// such as "concat:a|b" or "http:x" is never taken for another protocol.
// Absolute paths are returned unchanged (no symlink resolution, no clean-up).
std::string local_file_path(const std::string& path);

// A number with that many decimals and a '.', whatever the locale (a window
// process runs in the user's, where it may be ','); with_sign adds '+' to a
// positive one. For filter arguments and reports between our processes.
std::string decimal_text(double value, int decimals, bool with_sign = false);

// The text on one line, its line ends made spaces: for "key=value" lines
// between our processes.
std::string one_line(std::string text);

// The whole text as a number written that way (or a whole number, for an
// integer type); nothing for anything else.
template <typename Number>
std::optional<Number> number_value(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace cantora::jobs
