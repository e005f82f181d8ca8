// A whole conversion: a choices byte and a mutated small song, probed and
// converted with the job builder's vector (a few frames at most).
#include "fuzz_setup.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cantora::fuzz::set_up_target();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return cantora::test::run_engine_input(data, size);
}
