// The reader's side of confined_reader.h: cantora-engine started with
// CANTORA_READER_FD, the end of a socket on which the program that started
// it hands over one file at a time.
//
// The reader confines itself once (ConfinedRole::ReaderTemplate: no right
// on any file or folder, no sockets, no exec) with the media libraries
// loaded, then waits. Each request is a question letter and a deadline with
// two descriptors: the file, and the pipe for the answer. For each, the
// reader forks a child that confines itself further (ConfinedRole::Reader:
// no children, signals only to itself), reads the file through its
// descriptor with the library (the probe, or the read-back of an output),
// writes its "key=value" lines, "end=1" last, and ends at once. The reader
// kills a child still running at its deadline and reaps the ones that end;
// the end of the socket (its program gone) ends the reader and its children.
#pragma once

#include <functional>
#include <optional>

namespace cantora::jobs {

// Serves requests when CANTORA_READER_FD is set, until the socket ends, and
// returns the exit status; nothing otherwise.
std::optional<int> run_engine_as_reader();

// Tests only: runs in each child once it is confined, before it reads (a
// hostile file's code would run there).
void set_reader_child_hook(std::function<void()> hook);

}  // namespace cantora::jobs
