// cantora-engine: the engine's command line as a program. The arguments go
// unchanged to run_engine; what a user sees is the engine's own log and
// listings. The status becomes the exit status: 0, -status for -1..-255,
// 255 for anything else.
#include "engine/transcode/engine_entry.h"

int main(int argc, char** argv)
{
    const int status = cantora::engine::run_engine(argc, argv);
    if (status == 0)
        return 0;
    if (status < 0 && status >= -255)
        return -status;
    return 255;
}
