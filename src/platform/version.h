// The version every program shows: the About box, cantora-batch --version,
// the engine's -version line. Set once, by project(... VERSION ...) in the
// top CMakeLists.txt, which passes it to version.cpp alone so that a new
// version recompiles one file.
#pragma once

namespace cantora::platform {

// "MAJOR.MINOR" (or longer), as given to project().
const char* program_version();

}  // namespace cantora::platform
