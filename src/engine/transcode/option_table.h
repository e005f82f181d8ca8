// The engine's option table: every option its command line accepts.
//
// engine_options() returns the rows in their fixed order (the help screens
// list them in that order), ended by a row whose name is null. The table is
// built once per process and never written afterwards. Global value rows
// point at EngineSettings fields, FileField/PerStream rows at FileOptions
// fields, every other row at a handler. It names handlers of every layer
// (options/, filters/, files/), so it sits on top, beside the engine's entry.
#pragma once

#include "engine/options/option_framework.h"

namespace cantora::engine {

const OptionEntry* engine_options();

// Handler of the help options; shows the engine's option table. Returns 0.
int print_help_topic(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
