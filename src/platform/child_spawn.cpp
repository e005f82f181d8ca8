/*
 * Builds the list of descriptor actions and the signal and group attributes for posix_spawnp, then
 * starts the child with them. The actions run in the child in the order they were added, so the
 * descriptors are put in place before the rest are closed. The parent's own descriptors and signal
 * settings do not change.
 */
#include "platform/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

namespace cantora::platform {

int spawn_child(const std::string& program, char* const argv[], char* const envp[], int output,
                const std::vector<HandedDescriptor>& handed, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // Tracks the highest number the child keeps: descriptors handed as 3 and 4 close everything
    // from 5 up, and with none handed closing starts at 3.
    int last = STDERR_FILENO;
    for (const HandedDescriptor& descriptor : handed) {
        posix_spawn_file_actions_adddup2(&actions, descriptor.fd, descriptor.as);
        last = std::max(last, descriptor.as);
    }
    // Whatever else the parent holds without close-on-exec (a redirected
    // file, a terminal it was started with) stays with the parent.
    posix_spawn_file_actions_addclosefrom_np(&actions, last + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal mask and ignored signals both survive exec, so without these two sets the child
    // would inherit the parent's.
    sigset_t none;
    sigemptyset(&none);
    sigset_t reset;
    sigemptyset(&reset);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaddset(&reset, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &reset);
    // Group 0 makes the child the leader of a new group whose id is its pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Attributes without their flag here are ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    // The error comes back as the return value, not in errno; pid is meaningful only when it is 0.
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace cantora::platform
