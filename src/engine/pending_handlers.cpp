// Stand-ins for pieces that are still being built. Each fails cleanly with a
// clear message; whoever builds the real function deletes its stand-in here.
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/files/target_preset.h"
#include "engine/filters/filtergraph.h"

extern "C" {
#include <libavutil/log.h>
}

namespace cantora::engine {

namespace {
int not_yet(const char* what)
{
    av_log(nullptr, AV_LOG_ERROR, "%s is not available in this build yet.\n", what);
    return AVERROR(ENOSYS);
}
}  // namespace


}  // namespace cantora::engine
