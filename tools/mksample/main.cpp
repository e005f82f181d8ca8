#include <iostream>
#include <string>
#include <vector>

#include "mksample/cli.h"

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv)
{
    // FFmpeg's own chatter stays out of the way; its errors still show.
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::string> args(argv + 1, argv + argc);
    return cantora::mksample::run_command_line(args, std::cout, std::cerr);
}
