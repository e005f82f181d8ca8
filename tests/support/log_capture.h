// Records what the engine logs through av_log, for tests that check messages.
//
// A LogCapture installs an av_log callback for its lifetime and records every
// call as (level, formatted text) — one entry per av_log call, without the
// "[ctx @ 0x...]" prefix, whatever the log level is set to. The libraries
// offer no way to read the installed callback, so the destructor reinstates
// the one given to the constructor (the library's default unless told
// otherwise); it also restores the log level. Captures nest: the innermost
// records. The callback may be called from codec threads; recording is locked.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace cantora::test {

struct LogLine {
    int level;
    std::string text;
};

class LogCapture {
public:
    using Callback = void (*)(void*, int, const char*, va_list);

    explicit LogCapture(Callback restore_to = av_log_default_callback);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    void clear();

    // True if one av_log call produced exactly this text at this level.
    bool has(int level, std::string_view text) const;
    // How many calls produced exactly this text (at any level).
    int count(std::string_view text) const;
    // Every call's text at this level or more severe (numerically <=), joined.
    std::string text(int max_level = AV_LOG_TRACE) const;
    // True if the joined text at or above max_level contains the fragment.
    bool contains(std::string_view fragment, int max_level = AV_LOG_TRACE) const;

private:
    static void callback(void* avcl, int level, const char* fmt, va_list vl);

    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    Callback restore_to_;
    int saved_level_;
    LogCapture* outer_;
};

}  // namespace cantora::test
