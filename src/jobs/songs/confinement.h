// A process that decodes songs, confined before it opens one: songs come
// from anywhere and are decoded by C codecs, so a hostile file must reach
// nothing but what the process was handed.
//
// confine_process() sets the resource limits (address space, file size,
// no core files), no new privileges, Landlock where the kernel has it and a
// seccomp filter of the system calls a conversion makes (confinement.cpp
// holds the table), by role:
// - a Song reads its input and the system data the libraries still open and
//   writes the output on descriptor 5; it holds no right on any folder
//   (creating, renaming and removing are the batch's), starts threads but
//   no process, signals only itself and asks ioctl only whether a
//   descriptor is a terminal;
// - the ReaderTemplate reads only the system data and writes no file; it
//   also takes descriptors on its socket, forks, waits and kills;
// - a Reader, forked from the template, stacks a song's filter on the
//   template's confinement.
// Calls outside the table fail with ENOSYS, the dangerous ones (sockets,
// exec, forks, names in folders, ptrace, mount, modules, keys, personality)
// with EPERM, other ioctl requests with ENOTTY; the process is never killed
// for them. Only the batch's processes are confined: cantora-engine run by a
// person is not, and CANTORA_NO_CONFINE=1 turns it off for diagnosis.
// Landlock's signal scope (kernels of ABI 6 on) doubles the filter's check
// of signals; the filter holds alone, and tests show it with the test hook
// CANTORA_TEST_NO_LANDLOCK_SCOPE=1, which leaves the scope off.
#pragma once

#include "jobs/songs/engine_log_capture.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace cantora::jobs {

inline constexpr char kNoConfineVariable[] = "CANTORA_NO_CONFINE";
// For tests only: Landlock's signal scope left off, as on kernels before it.
inline constexpr char kTestNoSignalScopeVariable[] = "CANTORA_TEST_NO_LANDLOCK_SCOPE";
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

// What a confined process is for.
enum class ConfinedRole {
    // Converts or analyses one song: reads its input, writes descriptor 5.
    Song,
    // Waits for songs handed to it as descriptors and forks a reader for
    // each; reads no song itself, so it may fork, wait and end its children.
    ReaderTemplate,
    // A reader forked from the template, or a reader of the pool once it
    // confined itself as a template: the song's filter on top of the
    // template's (filters stack), for songs on descriptors.
    Reader,
};

// Confines this process for role; input is the song's path (its argument
// after "-i") for a Song, nullptr otherwise. Each step taken or left out is
// said in the log.
void confine_process(ConfinedRole role, const char* input = nullptr);

// Confines this process as a song of the batch reading input, once the
// report file of CANTORA_REPORT is open.
inline void confine_song_process(const char* input) { confine_process(ConfinedRole::Song, input); }

// The words for a song that failed on one of its limits, from its engine
// status and log; nothing for any other failure.
std::optional<QString> song_limit_failure(int engine_status, const EngineLog& log);

}  // namespace cantora::jobs
