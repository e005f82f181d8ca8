// The version and licence every program shows: the About box, cantora and
// cantora-batch --version, the engine's -version line. The version is set
// once, by project(... VERSION ...) in the top CMakeLists.txt, which passes
// it to version.cpp alone so that a new version recompiles one file.
#pragma once

namespace cantora::platform {

// "MAJOR.MINOR" (or longer), as given to project().
const char* program_version();

// One line, no newline: the licence Cantora is given under (COPYING), in
// English; the About box carries its translation.
const char* program_licence();

}  // namespace cantora::platform
