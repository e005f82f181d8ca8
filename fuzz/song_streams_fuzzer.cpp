// A song's process taken over by its song: its progress and log streams as
// the batch reads and shows them (tests/support/fuzz_batch_inputs.h).
#include "fuzz_setup.h"
#include "support/fuzz_batch_inputs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cantora::fuzz::set_up_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int result = cantora::test::run_song_streams_input(data, size);
    if (result == cantora::test::kFuzzFault)
        std::abort();
    return result;
}
