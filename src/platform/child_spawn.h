// Starting a program as a child that holds nothing of its parent's but
// what it is handed: for the songs' processes and the readers.
//
// The child runs in a process group of its own (a Ctrl+C on the terminal
// reaches the parent alone, and the parent can end the child's whole group),
// with an empty signal mask and the usual actions for the signals a program
// of ours handles (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD),
// standard input from /dev/null, and every descriptor closed but those
// handed over.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cantora::platform {

struct HandedDescriptor {
    int fd;  // ours, left open
    int as;  // its number in the child
};

// Starts program (found on PATH when it has no '/') with argv and envp
// (each ending with nullptr); standard output and error go to output, or to
// /dev/null when it is -1. The descriptors handed must sit above every
// number they are handed as, so that handing one never overwrites another.
// 0 and the child's pid, or the error number.
int spawn_child(const std::string& program, char* const argv[], char* const envp[], int output,
                const std::vector<HandedDescriptor>& handed, pid_t& pid);

}  // namespace cantora::platform
