// The input probe on arbitrary bytes.
#include "fuzz_setup.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    cantora::fuzz::set_up_target();
    return 0;
}

// The result goes back to libFuzzer as it is, where -1 keeps an input out of the corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return cantora::test::run_probe_input(data, size);
}
