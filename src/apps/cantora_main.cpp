// cantora: the desktop program for KTV operators.
//
// A windowed program has no console input: standard input is taken from
// /dev/null, so the engine's console keys stay inactive even when the
// program is started from a terminal.
#include "platform/null_input.h"
#include "ui/cantora_app.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (const std::optional<int> status = cantora::ui::answer_information_request(argc, argv))
        return *status;
    if (const std::optional<int> status = cantora::ui::refuse_without_display(argc, argv))
        return *status;
    cantora::platform::take_input_from_null_device();
    cantora::ui::CCantoraApp application(argc, argv);
    if (!application.command_line_error().isEmpty()) {
        std::fprintf(stderr, "cantora: %s\nTry 'cantora --help' for more information.\n",
                     application.command_line_error().toLocal8Bit().constData());
        return 2;
    }
    application.InitInstance();
    return 0;
}
