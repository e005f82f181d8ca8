#include "jobs/base/local_input.h"

namespace cantora::jobs {

int open_local_input(const std::string& path, engine::InputContextPtr& input)
{
    engine::Dictionary options;
    options.set("protocol_whitelist", "file");
    AVFormatContext* raw_context = nullptr;
    // On failure the library frees the context it allocated.
    const int code = avformat_open_input(&raw_context, path.c_str(), nullptr, options.out());
    input.reset(raw_context);
    return code;
}

}  // namespace cantora::jobs
