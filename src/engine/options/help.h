// The help screens.
//
// show_help_topic (behind "-h", "-?", "-help" and "--help", whose handler
// print_help_topic sits beside the option table) installs the plain
// standard-output sink for the rest of the process and prints the basic
// screen (sections built from the option table's flags), the longer screens
// ("long", "full") or the description of one decoder, encoder, demuxer, muxer
// or filter ("decoder=NAME" and the like). The screens read the table they
// are given and keep no state.
#pragma once

#include "engine/options/option_framework.h"

#include <cstdint>

struct AVClass;

namespace cantora::engine {

// The program's one-line description, its usage line and an empty line, at
// info level.
void log_program_usage();

// The same for any table (topic may be null).
void show_help_topic(const OptionEntry* table, const char* topic);
void show_basic_help(const OptionEntry* table, const char* topic);
// Prints the rows that carry every required bit, no rejected bit and, when
// alternatives are given, at least one of them; the title comes before the
// first such row, a final empty line always.
void print_option_section(const OptionEntry* table, const char* title, std::uint32_t required,
                          std::uint32_t rejected, std::uint32_t alternatives);
// The library's listing of a class's options with these usage flags, then of
// its child classes, depth first.
void print_class_options(const AVClass* cls, int flags);

}  // namespace cantora::engine
