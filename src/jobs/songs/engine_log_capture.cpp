/*
 * Carries a song's log and progress from the process that decodes it to the batch that reads them.
 * In the song's process, av_log calls reach capture_sink, which joins pieces into whole lines in
 * one pending buffer shared by the codec threads under its mutex, then hands them to the active
 * capture. framed_log_line puts the level in front of a line for the pipe, and FramedLogReader
 * takes it off again and records the line in an EngineLog. ProgressStreamReader parses its own
 * stream of keys and values. Both readers accept bytes cut at any point and keep an unfinished
 * line until the next feed.
 */
#include "jobs/songs/engine_log_capture.h"

#include "engine/options/logging.h"
#include "jobs/base/shown_text.h"

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace cantora::jobs {

namespace {

std::atomic<EngineLogCapture*> g_active{nullptr};
std::atomic<bool> g_report_open{false};
std::once_flag g_report_once;
constexpr char kFrameMark = '\x1e';
constexpr std::string_view kOutputTimeKey = "out_time_ms=";  // µs, despite its name
constexpr std::string_view kBlockEndKey = "progress=";

// Pieces of one line arrive in several av_log calls; they are joined here.
struct PendingLine {
    std::mutex mutex;
    std::string text;
    int level = AV_LOG_TRACE;
    // av_log_format_line2 reads and updates this between calls, so a line built from several
    // pieces gets its context prefix only at its start.
    int print_prefix = 1;
};
PendingLine g_pending;

void capture_sink(void* context, int level, const char* format, std::va_list args)
{
    if (g_report_open.load()) {
        // A va_list can be walked only once. The report sink gets a copy because args is formatted
        // again below.
        std::va_list copy;
        va_copy(copy, args);
        engine::report_sink(context, level, format, copy);
        va_end(copy);
    }
    EngineLogCapture* capture = g_active.load();
    // The libraries log every packet at "debug" and "trace"; a run's log
    // never keeps those, so they cost no formatting and no write.
    if (!capture || level > AV_LOG_INFO)
        return;

    std::lock_guard lock(g_pending.mutex);
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof piece, &g_pending.print_prefix);
    g_pending.text += piece;
    // A lower number is more severe, and the joined line takes the most severe level of its
    // pieces: one at 32 (info) followed by one at 16 (error) is handed on as 16. Each new line
    // starts from AV_LOG_TRACE so that its first piece sets the level.
    if (level < g_pending.level)
        g_pending.level = level;
    if (g_pending.text.empty())
        return;
    const char last = g_pending.text.back();
    if (last == '\r') {
        // The status line, rewritten in place while the run goes on.
        g_pending.text.clear();
        g_pending.level = AV_LOG_TRACE;
    } else if (last == '\n') {
        // The sink runs with the pending mutex held, which keeps lines whole and in order. It must
        // not log through av_log at "info" or more severe itself, since the same thread would then
        // lock this mutex twice.
        capture->hand_on(g_pending.level, g_pending.text);
        g_pending.text.clear();
        g_pending.level = AV_LOG_TRACE;
    }
}

void install_usual_sink()
{
    av_log_set_callback(g_report_open.load() ? engine::report_sink : av_log_default_callback);
}

// Opens the engine's report file when CANTORA_REPORT asks for one, once per
// process, so that every capture knows whether to pass lines on. Captures run
// the songs of a batch, whose processes all add to the one report.
void open_report_file_once()
{
    std::call_once(g_report_once, [] {
        if (const char* settings = std::getenv("CANTORA_REPORT"))
            g_report_open.store(engine::open_report_file(settings, engine::ReportOpening::Append) == 0);
    });
}

}  // namespace

EngineLogCapture::EngineLogCapture(LogLineSink sink) : sink_(std::move(sink))
{
    open_report_file_once();
    {
        // Text left by an earlier capture would otherwise become the start of this one's first
        // line.
        std::lock_guard lock(g_pending.mutex);
        g_pending.text.clear();
        g_pending.level = AV_LOG_TRACE;
        g_pending.print_prefix = 1;
    }
    g_active.store(this);
    av_log_set_callback(capture_sink);
}

EngineLogCapture::~EngineLogCapture()
{
    install_usual_sink();
    g_active.store(nullptr);
    std::lock_guard lock(g_pending.mutex);
    // A last message without its line end still counts. sink_ can be called here because members
    // are destroyed only after this body ends.
    if (!g_pending.text.empty()) {
        hand_on(g_pending.level, g_pending.text + '\n');
        g_pending.text.clear();
    }
}

void EngineLog::record(int level, std::string line)
{
    if (level > AV_LOG_INFO)
        return;
    // Errors are copied aside before the line is moved into storage, so telling_error() still has
    // them after the ring has overwritten the line itself.
    if (level <= AV_LOG_ERROR) {
        previous_error_ = std::move(last_error_);
        last_error_ = line;
        while (!last_error_.empty() && (last_error_.back() == '\n' || last_error_.back() == '\r'))
            last_error_.pop_back();
    }
    if (head_.size() < kHeadLines) {
        head_.push_back(std::move(line));
        return;
    }
    if (tail_.size() < kTailLines) {
        tail_.push_back(std::move(line));
        return;
    }
    tail_[tail_next_] = std::move(line);
    tail_next_ = (tail_next_ + 1) % kTailLines;
    ++left_out_;
}

std::string EngineLog::text() const
{
    std::string text;
    for (const std::string& line : head_)
        text += line;
    if (left_out_)
        text += "[… " + std::to_string(left_out_) + " lines left out …]\n";
    // tail_next_ is the oldest slot of a full ring, and still 0 while the ring is filling, so this
    // order is chronological in both cases.
    for (std::size_t i = 0; i < tail_.size(); ++i)
        text += tail_[(tail_next_ + i) % tail_.size()];
    return text;
}

std::string EngineLog::telling_error() const
{
    if (!previous_error_.empty() && last_error_.ends_with(": Operation not permitted"))
        return previous_error_;
    return last_error_;
}

std::string framed_log_line(int level, std::string_view line)
{
    if (line.ends_with('\n'))
        line.remove_suffix(1);
    std::string framed = kFrameMark + std::to_string(level) + ' ';
    framed.reserve(framed.size() + line.size() + 1);
    for (const char c : line) {
        // As a signed char, a UTF-8 byte of 0x80 or more would be negative and be escaped;
        // unsigned, it passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\t' || (byte >= 0x20 && byte != 0x7f)) {
            framed += c;
        } else if (c == '\n') {
            framed += "\\n";
        } else if (c == '\r') {
            framed += "\\r";
        } else {
            constexpr char kHex[] = "0123456789abcdef";
            framed += "\\x";
            framed += kHex[byte >> 4];
            framed += kHex[byte & 0xf];
        }
    }
    framed += '\n';
    return framed;
}

void FramedLogReader::feed(std::string_view bytes)
{
    for (const char c : bytes) {
        if (c == '\n') {
            line_complete();
        } else if (c == '\r') {
            pending_.clear();  // a status line written past the log
            cut_ = false;
        } else if (pending_.size() < kLongestLine) {
            pending_ += c;
        } else {
            // The rest of the line is dropped up to its '\n', and line_complete() marks the cut
            // with "…".
            cut_ = true;
        }
    }
}

void FramedLogReader::finish()
{
    if (!pending_.empty())
        line_complete();
}

void FramedLogReader::line_complete()
{
    int level = AV_LOG_INFO;
    std::string_view line = pending_;
    if (line.starts_with(kFrameMark)) {
        const std::size_t space = line.find(' ');
        const std::string_view number = line.substr(1, space - 1);
        // A mark without a space or a readable number leaves the line whole, at "info".
        if (space != std::string_view::npos
            && std::from_chars(number.data(), number.data() + number.size(), level).ec == std::errc{})
            line.remove_prefix(space + 1);
        else
            level = AV_LOG_INFO;
    }
    log_.record(level, shown_text(line) + (cut_ ? "…\n" : "\n"));
    pending_.clear();
    cut_ = false;
}

bool ProgressStreamReader::feed(std::string_view bytes)
{
    bool block_ended = false;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // The limit covers the line as joined over several feeds: 16000 bytes pending plus a piece
        // of 500 exceed 16384, so the line is dropped up to its '\n'.
        if (!dropping_ && pending_.size() + piece.size() <= kLongestLine) {
            pending_ += piece;
        } else {
            dropping_ = true;
            pending_.clear();
        }
        if (end == std::string_view::npos)
            break;
        if (!dropping_)
            take_line(pending_, block_ended);
        pending_.clear();
        dropping_ = false;
        bytes.remove_prefix(end + 1);
    }
    return block_ended;
}

void ProgressStreamReader::take_line(std::string_view line, bool& block_ended)
{
    if (line.starts_with(kOutputTimeKey)) {
        std::int64_t time = 0;
        const std::string_view value = line.substr(kOutputTimeKey.size());
        if (std::from_chars(value.data(), value.data() + value.size(), time).ec == std::errc{})
            pending_output_time_ = time;
    } else if (line.starts_with(kBlockEndKey)) {
        // The time becomes visible only when its block ends, so output_time() doesn't run ahead of
        // a block still arriving. After "out_time_ms=5000000" it keeps its old value until a
        // "progress=" line comes. An unreadable time leaves the earlier pending one in place.
        output_time_ = pending_output_time_;
        block_ended = true;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // Keys already held are updated even when the map is full; only new ones are turned away.
    if (const auto found = reported_.find(key); found != reported_.end())
        found->second.assign(value);
    else if (reported_.size() < kMostKeys)
        reported_.emplace(key, value);
}

std::string ProgressStreamReader::reported(std::string_view key) const
{
    const auto found = reported_.find(key);
    return found == reported_.end() ? std::string() : found->second;
}

}  // namespace cantora::jobs
