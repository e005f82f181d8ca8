#include "platform/version.h"

#ifndef CANTORA_VERSION
#error "CANTORA_VERSION comes from project(... VERSION ...) in the top CMakeLists.txt"
#endif

namespace cantora::platform {

const char* program_version() { return CANTORA_VERSION; }

const char* program_licence()
{
    return "Cantora is free software under the GNU GPL, version 2 or later, with NO WARRANTY.";
}

}  // namespace cantora::platform
