// Reading what a song file holds in a confined process, never in the
// batch's or the window's own: the media libraries decode while they probe,
// and a hostile file must find nothing there to reach.
//
// Readers are cantora-engine started with CANTORA_READER_FD
// (jobs/songs/reader_process.h is their side), confined so that they hold
// no right on any file or folder. Each request hands a reader one open file
// as a descriptor and a pipe of its own; the answer comes back on the pipe
// in "key=value" lines.
//
// Two kinds serve the program:
// - A written file is checked by a fresh process every time: one checker
//   forks a child per file, which confines itself further and ends once it
//   has answered, so no file the checker read before can speak for this one.
// - Songs are probed by a pool of readers, one per CPU, each confined as
//   strictly as a checker's child from its start and answering one file at
//   a time: a fork per song costs more than the probe itself on a virtual
//   machine (its page tables are copied by the hypervisor), and a library
//   of thousands is listed on every core. A reader taken over by a song can
//   reach no file or process, only tell lies about songs it reads later:
//   the checker, not a probe, decides whether a song's output is whole.
// A reader that crashes or is past its deadline costs its file only: it is
// ended and the next request starts another. All readers are in process
// groups of their own and end with this program.
//
// Thread-safe: any number of threads may ask at once; probes wait for a free
// reader.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace cantora::jobs {

inline constexpr char kReaderFdVariable[] = "CANTORA_READER_FD";
// Set for the pool's readers: they answer in place instead of forking.
inline constexpr char kReaderInPlaceVariable[] = "CANTORA_READER_IN_PLACE";

// What a reader is asked about a file.
enum class ReaderQuestion : char {
    Probe = 'p',  // what a song holds (input_probe.h), by the pool
    Check = 'c',  // what a written output holds (output_check.h), by a fresh child
};

// How long a probe may take before its reader is ended.
inline constexpr std::chrono::seconds kProbeDeadline{60};

// The cantora-engine installed beside the running program.
std::string engine_program_beside_this_one();

struct ReaderAnswer {
    std::string answer;  // the "key=value" lines; empty when there is none
    std::string error;   // why there is none, in English for the log
};

// Hands the open file fd (which stays the caller's) to a reader and waits
// for its answer, at most deadline and a few seconds.
ReaderAnswer ask_reader(ReaderQuestion question, int fd, std::chrono::seconds deadline);

// Tests only: the program started as every reader from now on (a stand-in,
// or the usual one again); the readers running are ended first.
void use_reader_program(const std::string& program);

// The value of key in an answer ("key=value" lines); nullopt when absent.
std::optional<std::string> answer_value(const std::string& answer, const std::string& key);

}  // namespace cantora::jobs
