// The command line of cantora-mksample, kept in the library so tests can run
// it without starting a process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "mksample/sample.h"

namespace cantora::mksample {

struct CommandLine {
    SampleSpec spec;
    std::string output;
    bool help = false;
    std::string error;  // a usage error; empty when the arguments are fine
};

// Parses the arguments (without the program name).
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text.
std::string usage_text();

// Runs the program: 0 on success (and for --help), 1 when writing failed,
// 2 for a usage error. Messages go to err, --help to out.
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace cantora::mksample
