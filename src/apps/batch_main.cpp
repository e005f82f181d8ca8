// cantora-batch: the batch without a window. Everything but the process
// boundary lives in jobs/batch_command.
#include "jobs/batch_command.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return cantora::jobs::run_batch_command(arguments, std::cout, std::cerr);
}
