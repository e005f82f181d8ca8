// A confined reader's answer, as the batch reads it: any bytes, since the
// reader's child may have been taken over by the file it read.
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
    return cantora::test::run_answer_input(data, size);
}
