// How many songs may convert at once on this machine.
#pragma once

namespace cantora::jobs {

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpu_count();

// usable_cpu_count(), at most 8.
int default_song_slots();

}  // namespace cantora::jobs
