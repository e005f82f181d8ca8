/*
 * Converts between QString and UTF-8 and prepares paths, numbers and lines for use outside the job
 * logic. The two directions treat bad input differently: to_narrow gives nothing for an unpaired
 * surrogate, while from_narrow puts in substitutes, a loss that round_trips finds by converting
 * back and comparing the bytes.
 */
#include "jobs/base/narrow_text.h"

#include <charconv>

#include <QByteArray>

#include <filesystem>

namespace cantora::jobs {

namespace {
bool has_unpaired_surrogate(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}
}  // namespace

std::optional<std::string> to_narrow(const QString& text)
{
    // Checked first because toUtf8 reports no error and would put a substitute in its place.
    if (has_unpaired_surrogate(text))
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string narrow_or_empty(const QString& text)
{
    return to_narrow(text).value_or(std::string{});
}

QString from_narrow(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool round_trips(std::string_view text)
{
    const auto back = to_narrow(from_narrow(text));
    // A lone byte ff comes back as ef bf bd, the UTF-8 of U+FFFD, and so fails.
    return back && *back == text;
}

std::string local_file_path(const std::string& path)
{
    // An empty path stays empty; made absolute or given "./" it could name a folder instead.
    if (path.empty() || path.front() == '/')
        return path;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    if (!error)
        return absolute.string();
    // Without a current folder "./" still keeps the name a local file.
    return "./" + path;
}

std::string decimal_text(double value, int decimals, bool with_sign)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    std::string result = error == std::errc{} ? std::string(text, end) : std::string("0");
    return with_sign && value > 0 ? "+" + result : result;
}

std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace cantora::jobs
