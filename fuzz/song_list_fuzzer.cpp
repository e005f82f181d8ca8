// A --from song list as cantora-batch reads it, names and shows its songs
// (tests/support/fuzz_batch_inputs.h).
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
    const int result = cantora::test::run_song_list_input(data, size);
    if (result == cantora::test::kFuzzFault)
        std::abort();
    return result;
}
