/*
 * Counts the CPUs in the process's affinity mask, taking 1 if the kernel will not tell.
 */
#include "jobs/cpu_count.h"

#include <sched.h>

#include <algorithm>

namespace cantora::jobs {

int usable_cpu_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(CPU_COUNT(&set), 1);
}

int default_song_slots() { return std::min(usable_cpu_count(), 8); }

}  // namespace cantora::jobs
