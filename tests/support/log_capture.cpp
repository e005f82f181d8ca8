/*
 * Formats each av_log call into a line kept by the active capture, and answers queries from those
 * lines. The library's callback has no argument for an owner, so the active capture is found
 * through a global pointer.
 */
#include "support/log_capture.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace cantora::test {

namespace {
std::atomic<LogCapture*> g_active{nullptr};
}

LogCapture::LogCapture(Callback restore_to)
    : restore_to_(restore_to), saved_level_(av_log_get_level()), outer_(g_active.load())
{
    g_active.store(this);
    av_log_set_callback(&LogCapture::callback);
}

LogCapture::~LogCapture()
{
    // Hands recording back to the enclosing capture, so nested captures must end in reverse order
    // of creation. The callback is replaced just when the outermost one ends.
    g_active.store(outer_);
    if (!outer_)
        av_log_set_callback(restore_to_);
    av_log_set_level(saved_level_);
}

void LogCapture::callback(void*, int level, const char* fmt, va_list vl)
{
    LogCapture* self = g_active.load();
    if (!self)
        return;
    va_list copy;
    // vsnprintf uses up its va_list, and a long message needs a second pass, so the first pass
    // works on a copy.
    va_copy(copy, vl);
    char small[1024];
    const int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<std::size_t>(n) < sizeof(small)) {
        text.assign(small, static_cast<std::size_t>(n));
    } else {
        // vsnprintf also writes a closing NUL: a message of 2000 characters needs 2001 bytes, then
        // is cut back to 2000.
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, vl);
        text.resize(static_cast<std::size_t>(n));
    }
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, std::move(text)});
}

std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

void LogCapture::clear()
{
    std::lock_guard lock(mutex_);
    lines_.clear();
}

bool LogCapture::has(int level, std::string_view text) const
{
    std::lock_guard lock(mutex_);
    for (const LogLine& line : lines_)
        if (line.level == level && line.text == text)
            return true;
    return false;
}

int LogCapture::count(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const LogLine& line : lines_)
        if (line.text == text)
            ++n;
    return n;
}

std::string LogCapture::text(int max_level) const
{
    std::lock_guard lock(mutex_);
    std::string all;
    for (const LogLine& line : lines_)
        if (line.level <= max_level)
            all += line.text;
    return all;
}

bool LogCapture::contains(std::string_view fragment, int max_level) const
{
    // Searches the joined text, so a fragment may span several calls. No lock is taken here
    // because text() locks the mutex, which is not recursive.
    return text(max_level).find(fragment) != std::string::npos;
}

}  // namespace cantora::test
