// cantora-engine: the engine's command line as a program. The arguments go
// unchanged to run_engine; what a user sees is the engine's own log and
// listings. Started by the batch for one song, it also takes the batch's
// commands (jobs/songs/song_child.h); started as a program's confined
// reader, it reads the files handed to it (jobs/songs/reader_process.h).
// The status becomes the exit status: 0, -status for -1..-255, 255 for
// anything else.
#include "engine/transcode/engine_entry.h"
#include "jobs/songs/reader_process.h"
#include "jobs/songs/song_child.h"

int main(int argc, char** argv)
{
    if (const std::optional<int> reader_status = cantora::jobs::run_engine_as_reader())
        return *reader_status;
    const std::optional<int> song_status = cantora::jobs::run_engine_as_song(argc, argv);
    return cantora::jobs::engine_exit_status(song_status ? *song_status : cantora::engine::run_engine(argc, argv));
}
