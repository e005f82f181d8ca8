// The log of one engine run, kept so that a failed task can show why.
//
// An EngineLogCapture installs an av_log sink for its lifetime and records
// every line at "info" level or more severe, whatever the log level is set
// to. The status line that the engine rewrites in place (ended by '\r') is
// left out; a very long log keeps its first and last lines. When the engine's
// report file is open (CANTORA_REPORT), each line also goes on to the report sink,
// so the report stays complete. The libraries cannot say which sink was
// installed before, so the destructor installs the process's usual one: the
// report sink when the report file is open, else the library default.
// One capture at a time, created and destroyed on the thread that runs the
// engine, between runs; the sink itself may be called from codec threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace cantora::jobs {

class EngineLogCapture {
public:
    static constexpr std::size_t kHeadLines = 200;
    static constexpr std::size_t kTailLines = 800;

    EngineLogCapture();
    ~EngineLogCapture();
    EngineLogCapture(const EngineLogCapture&) = delete;
    EngineLogCapture& operator=(const EngineLogCapture&) = delete;

    // The recorded lines, each ending with '\n'; a note stands where lines
    // were left out.
    std::string text() const;
    // The line that says best what went wrong, without its line end: the
    // last one logged at "error" level or more severe, or, when that only
    // wraps up a failure the engine found itself (code -1, whose system text
    // "Operation not permitted" means nothing here), the error line before
    // it. Empty when there was none.
    std::string telling_error() const;

    // Called by the sink.
    void record(int level, const std::string& line);

private:
    void add_line(std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> head_;
    std::vector<std::string> tail_;  // a ring once full
    std::size_t tail_next_ = 0;
    std::size_t left_out_ = 0;
    std::string last_error_;
    std::string previous_error_;
};

}  // namespace cantora::jobs
