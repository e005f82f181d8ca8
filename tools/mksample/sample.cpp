#include "mksample/sample.h"

namespace cantora::mksample {
std::string write_sample(const SampleSpec&, const std::string&) { return "not built yet"; }
}  // namespace cantora::mksample
