#include "jobs/base/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace cantora::jobs {

int usable_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // Only a machine with more CPUs than a cpu_set_t holds gets here.
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

int default_song_slots() { return std::min(usable_cpu_count(), 8); }

}  // namespace cantora::jobs
