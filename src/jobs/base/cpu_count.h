// How many songs cantora-batch converts at once unless told otherwise.
//
// Counts the CPUs this process may run on (its affinity mask), not those of
// the machine: a job under a scheduler or in a container is often given a
// few cores of a large machine, and one engine per core of the whole machine
// would only make them fight over those few.
#pragma once

namespace cantora::jobs {

// The CPUs in this process's affinity mask; at least 1.
int usable_cpu_count();

// usable_cpu_count(), at most 8: every engine run holds its own decoders,
// encoders and buffers, and a shared disk soon sets the pace anyway.
int default_song_slots();

}  // namespace cantora::jobs
