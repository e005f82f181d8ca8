// The readers' side of confined_reader.h: cantora-engine started with
// CANTORA_READER_FD, the end of a socket on which the program that started
// it hands over one file at a time.
//
// The checker confines itself once (ConfinedRole::ReaderTemplate: no right
// on any file or folder, no sockets, no exec) with the media libraries
// loaded and warmed, then waits. Each request is a question letter and a
// deadline with two descriptors: the file, and the pipe for the answer. For
// each, it forks a child that confines itself further (ConfinedRole::Reader:
// no children, signals only to itself), reads the file through its
// descriptor with the library (the probe, or the read-back of an output),
// writes its "key=value" lines, "end=1" last, and ends at once. The checker
// kills a child still running at its deadline and reaps the ones that end;
// the end of the socket (its program gone) ends it and its children.
//
// With CANTORA_READER_IN_PLACE set, the reader is one of the pool: it
// confines itself as a template and then as a reader before it takes its
// first file, and answers each request itself, one after another; the
// program that started it ends it when an answer does not come in time.
#pragma once

#include <functional>
#include <optional>

namespace cantora::jobs {

// Serves requests when CANTORA_READER_FD is set, until the socket ends, and
// returns the exit status; nothing otherwise.
std::optional<int> run_engine_as_reader();

// Tests only: runs once the reader is confined, before it reads each file
// (a hostile file's code would run there).
void set_reader_child_hook(std::function<void()> hook);

}  // namespace cantora::jobs
