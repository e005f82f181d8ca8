// Reading what a song file holds in a confined process, never in the
// batch's or the window's own: the media libraries decode while they probe,
// and a hostile file must find nothing there to reach.
//
// One reader process serves the whole program: cantora-engine started with
// CANTORA_READER_FD (jobs/songs/reader_process.h is its side), confined so
// that it holds no right on any file or folder. Each request hands it one
// open file as a descriptor; it forks a child for that file alone, which
// confines itself further, reads the file through the descriptor and
// answers in "key=value" lines on a pipe of the request's own. A child that
// crashes or hangs costs its request only; the reader ends a child past its
// deadline. The reader starts on the first request, again after it has
// gone, and its process group ends with this program.
//
// Thread-safe: any number of threads may ask at once, each answered as soon
// as its own child is done.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace cantora::jobs {

inline constexpr char kReaderFdVariable[] = "CANTORA_READER_FD";

// What the reader is asked about a file.
enum class ReaderQuestion : char {
    Probe = 'p',  // what a song holds (input_probe.h)
    Check = 'c',  // what a written output holds (output_check.h)
};

// How long a probe may take before its child is ended.
inline constexpr std::chrono::seconds kProbeDeadline{60};

// The cantora-engine installed beside the running program.
std::string engine_program_beside_this_one();

// An answer on its way: the request was sent, the answer is read as it
// comes (so a caller with other work polls descriptor()).
class ReaderCall {
public:
    ReaderCall() = default;
    ~ReaderCall();
    ReaderCall(ReaderCall&& other) noexcept;
    ReaderCall& operator=(ReaderCall&& other) noexcept;
    ReaderCall(const ReaderCall&) = delete;
    ReaderCall& operator=(const ReaderCall&) = delete;

    // Sends question about the open file fd (which stays the caller's) to
    // the reader, started first when it is not running.
    static ReaderCall start(ReaderQuestion question, int fd, std::chrono::seconds deadline);

    // Readable when more of the answer (or its end) is there; -1 once done.
    int descriptor() const { return fd_; }
    // Reads what is there without blocking; true once the answer is whole.
    bool read_ready();
    // Reads until the answer is whole or the deadline has passed.
    void wait();
    bool done() const { return fd_ < 0; }

    // The answer's lines; empty when there is none.
    const std::string& answer() const { return answer_; }
    // Why there is no answer, in English for the log; empty with one.
    const std::string& error() const { return error_; }

private:
    void finish(std::string error);

    int fd_ = -1;
    std::string answer_;
    std::string error_;
    std::chrono::steady_clock::time_point give_up_at_{};
};

// Tests only: the program started as the reader from now on (a stand-in,
// or the usual one again); a reader already running is ended first.
void use_reader_program(const std::string& program);

// start and wait in one.
ReaderCall ask_reader(ReaderQuestion question, int fd, std::chrono::seconds deadline);

// The value of key in an answer ("key=value" lines); nullopt when absent.
std::optional<std::string> answer_value(const std::string& answer, const std::string& key);

}  // namespace cantora::jobs
