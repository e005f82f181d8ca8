// cantora: the desktop program for KTV operators.
//
// A windowed program has no console input: standard input is taken from
// /dev/null, so the engine's console keys stay inactive even when the
// program is started from a terminal.
#include "platform/null_input.h"
#include "ui/cantora_app.h"

int main(int argc, char** argv)
{
    cantora::platform::take_input_from_null_device();
    cantora::ui::CCantoraApp application(argc, argv);
    application.InitInstance();
    return 0;
}
