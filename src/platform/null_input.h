// Standard input taken from /dev/null, for the programs that drive the
// engine: the engine's console keys then stay inactive, so nothing typed in
// the terminal can pause, stop or write over a conversion.
#pragma once

namespace cantora::platform {

// Best effort: when /dev/null cannot be opened, standard input stays as it is.
void take_input_from_null_device();

}  // namespace cantora::platform
