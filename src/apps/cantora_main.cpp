// cantora: the desktop program for KTV operators.
//
// A windowed program has no console input: standard input is taken from
// /dev/null, so the engine's console keys stay inactive even when the
// program is started from a terminal.
#include "ui/cantora_app.h"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (const int null_input = ::open("/dev/null", O_RDONLY); null_input >= 0) {
        ::dup2(null_input, STDIN_FILENO);
        if (null_input != STDIN_FILENO)
            ::close(null_input);
    }
    cantora::ui::CCantoraApp application(argc, argv);
    application.InitInstance();
    return 0;
}
