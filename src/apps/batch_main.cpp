// cantora-batch: the batch without a window. Listing and dry runs live in
// cli/batch_command, converting in cli/batch_conversion; this file holds
// only what belongs to the process: the terminal and the signals.
#include "cli/batch_command.h"
#include "cli/batch_conversion.h"
#include "jobs/base/translation.h"
#include "platform/null_input.h"

#include <QCoreApplication>

#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // For the catalogue of the user's language; no event loop runs.
    QCoreApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    cantora::jobs::use_language(cantora::jobs::terminal_language(cantora::jobs::message_locale()));
    const cantora::jobs::BatchParseResult parsed = cantora::jobs::parse_batch_command_line(arguments);
    if (!parsed.options || parsed.options->mode != cantora::jobs::BatchMode::Convert)
        return cantora::jobs::run_batch_command(parsed, std::cout, std::cerr);

    cantora::jobs::BatchConsole console;
    console.terminal = ::isatty(STDOUT_FILENO) != 0;
    if (winsize size{}; console.terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        console.columns = size.ws_col;
    console.watch_signals = true;
    // A reader that goes away (a closed pipe) must stop the batch, not kill
    // it: writes fail instead, and the batch stops its songs.
    std::signal(SIGPIPE, SIG_IGN);
    // Ctrl+C is the way to stop; the engine's console keys are not offered,
    // they would write over the progress bars.
    cantora::platform::take_input_from_null_device();
    return cantora::jobs::run_batch_conversion(*parsed.options, std::cout, std::cerr, console);
}
