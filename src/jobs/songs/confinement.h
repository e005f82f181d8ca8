// A song's process confined before it opens its song: songs come from
// anywhere and are decoded by C codecs, so a hostile file must reach nothing
// but its own output.
//
// confine_song_process() sets the resource limits (address space, file size,
// no core files), no new privileges, Landlock (read the song and the system
// data the libraries still open; write the output on descriptor 5 only) where
// the kernel has it, and a seccomp filter of the system calls a conversion
// makes (confinement.cpp holds the table). Calls outside the table fail with
// ENOSYS, the dangerous ones (sockets, exec, ptrace, mount, modules, keys,
// personality) with EPERM; the process is never killed for them. Only the
// batch's song processes are confined: cantora-engine run by a person is
// not, and CANTORA_NO_CONFINE=1 turns it off for diagnosis.
#pragma once

#include "jobs/songs/engine_log_capture.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace cantora::jobs {

inline constexpr char kNoConfineVariable[] = "CANTORA_NO_CONFINE";
// The address space a song's process may use, in MiB (default 4096).
inline constexpr char kSongMemoryVariable[] = "CANTORA_SONG_MEMORY";

// What a song's process is limited to.
struct SongLimits {
    std::optional<std::uint64_t> memory_bytes;  // none in sanitizer builds
    std::uint64_t file_bytes = 0;
};

// Whether this environment asks for no confinement.
bool confinement_turned_off();
// The limits of a song of song_bytes under this environment and build.
SongLimits song_limits(std::uint64_t song_bytes);
// "4 GiB", "300 MiB".
std::string size_text(std::uint64_t bytes);

// Confines this process as a song of the batch reading input (its argument
// after "-i"), once the report file of CANTORA_REPORT is open; each step
// taken or left out is said in its log.
void confine_song_process(const char* input);

// The words for a song that failed on one of its limits, from its engine
// status and log; nothing for any other failure.
std::optional<QString> song_limit_failure(int engine_status, const EngineLog& log);

}  // namespace cantora::jobs
