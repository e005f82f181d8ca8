// The log of one engine run, kept so that a failed task can show why, and
// the progress stream of a song's process as the batch reads it.
//
// EngineLog holds the lines at "info" level or more severe; a very long log
// keeps its first and last lines. An engine run in a song's own process
// (song_child.h) captures its log with an EngineLogCapture and sends each
// line, framed with its level, down its standard error; the batch reads that
// stream back into an EngineLog with a FramedLogReader. Text that was not
// framed (a library writing to standard error itself, a sanitizer report)
// counts as "info".
//
// An EngineLogCapture installs an av_log sink for its lifetime and hands on
// every whole line at "info" level or more severe, whatever the log level is
// set to. The status line that
// the engine rewrites in place (ended by '\r') is left out. When the engine's
// report file is open (CANTORA_REPORT), each line also goes on to the report
// sink, so the report stays complete. The libraries cannot say which sink was
// installed before, so the destructor installs the process's usual one: the
// report sink when the report file is open, else the library default. One
// capture at a time; the sink itself may be called from codec threads, and
// hands on lines one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

class EngineLog {
public:
    static constexpr std::size_t kHeadLines = 200;
    static constexpr std::size_t kTailLines = 800;

    // A whole line ending with '\n'; lines less severe than "info" are left out.
    void record(int level, std::string line);

    // The recorded lines, each ending with '\n'; a note stands where lines
    // were left out.
    std::string text() const;
    // The line that says best what went wrong, without its line end: the
    // last one logged at "error" level or more severe, or, when that only
    // wraps up a failure the engine found itself (code -1, whose system text
    // "Operation not permitted" means nothing here), the error line before
    // it. Empty when there was none.
    std::string telling_error() const;

private:
    std::vector<std::string> head_;
    std::vector<std::string> tail_;  // a ring once full
    std::size_t tail_next_ = 0;
    std::size_t left_out_ = 0;
    std::string last_error_;
    std::string previous_error_;
};

using LogLineSink = std::function<void(int level, const std::string& line)>;

class EngineLogCapture {
public:
    explicit EngineLogCapture(LogLineSink sink);
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    // Called by the av_log sink with a whole line.
    void hand_on(int level, const std::string& line) { sink_(level, line); }

private:
    LogLineSink sink_;
};

// A line as a song's process sends it: a record separator, the level, a
// space, the line, '\n'. The line's text may come from a stranger (a file
// name, a tag, a library's message about a hostile file), so every control
// character in it but its own final '\n' and a tab is shown escaped ("\n",
// "\r", "\x1e"...): it can neither start a framed line of its own nor
// wipe out the one it is in. A backslash stays as it is; a line without its
// '\n' gets one.
std::string framed_log_line(int level, std::string_view line);

// The batch's side: whatever the process sends (it may have been taken over
// by its song), each line is recorded shown_text-escaped (jobs/base/
// shown_text.h), so no control character, bidirectional override or
// invalid UTF-8 reaches a terminal, the window or a report through the log.
// A line is kept to its first kLongestLine bytes, then "…".
class FramedLogReader {
public:
    static constexpr std::size_t kLongestLine = 16384;

    explicit FramedLogReader(EngineLog& log) : log_(log) {}
    void feed(std::string_view bytes);
    // The stream ended: a last line without its '\n' still counts.
    void finish();

private:
    void line_complete();

    EngineLog& log_;
    std::string pending_;
    bool cut_ = false;  // bytes of the pending line were dropped
};

// The progress stream of a song's process ("-progress pipe:3"): lines of
// "key=value", a block of them ended by "progress=...". Values are kept as
// sent, the last one per key: they are data (numbers, words, findings), and
// whoever shows one escapes it there. A process taken over by its song may
// send anything: a line longer than kLongestLine is dropped whole, and keys
// beyond the first kMostKeys are not kept, so it cannot make the batch
// grow without end.
class ProgressStreamReader {
public:
    static constexpr std::size_t kLongestLine = 16384;
    static constexpr std::size_t kMostKeys = 256;

    // True when a block ended among these bytes.
    bool feed(std::string_view bytes);

    // The output time of the last whole block (µs); -1 before the first.
    std::int64_t output_time() const { return output_time_; }
    // The last value sent for key; empty when none.
    std::string reported(std::string_view key) const;

private:
    void take_line(std::string_view line, bool& block_ended);

    std::string pending_;
    bool dropping_ = false;  // inside a line too long to keep
    std::int64_t pending_output_time_ = -1;
    std::int64_t output_time_ = -1;
    std::map<std::string, std::string, std::less<>> reported_;
};

}  // namespace cantora::jobs
