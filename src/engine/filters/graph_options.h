// Handlers of the complex filtergraph options.
//
// "-filter_complex" and "-lavfi" append a complex graph with their argument;
// "-filter_complex_script" reads the named file through the library's I/O and
// appends its contents the same way. Both return 0 or a negative code after
// logging why. Run on the engine's thread during option parsing only.
#pragma once

#include "engine/state/file_options.h"

namespace cantora::engine {

int filter_complex_option(FileOptions* options, const char* key, const char* arg);
int filter_complex_script_option(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
