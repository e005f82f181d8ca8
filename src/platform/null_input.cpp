/*
 * Points descriptor 0 at /dev/null, closing the extra descriptor unless open() itself returned 0.
 */
#include "platform/null_input.h"

#include <fcntl.h>
#include <unistd.h>

namespace cantora::platform {

void take_input_from_null_device()
{
    if (const int null_input = ::open("/dev/null", O_RDONLY); null_input >= 0) {
        ::dup2(null_input, STDIN_FILENO);
        if (null_input != STDIN_FILENO)
            ::close(null_input);
    }
}

}  // namespace cantora::platform
