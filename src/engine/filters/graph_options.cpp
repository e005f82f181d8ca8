/*
 * Turns the filtergraph options into complex graphs of the run. The script handler reads the whole
 * file into memory, then hands the text to the plain handler, so both share one path into
 * append_complex_graph.
 */
#include "engine/filters/graph_options.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "engine/filters/filtergraph.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <string>

namespace cantora::engine {

int filter_complex_option(FileOptions*, const char*, const char* arg)
{
    int ret = append_complex_graph(arg);
    if (ret < 0)
        return ret;
    // Reached only once the graph was accepted; a failed append leaves the setting as it was.
    engine_settings().input_stream_potentially_available = 1;
    return 0;
}

int filter_complex_script_option(FileOptions* options, const char* key, const char* arg)
{
    AVIOContext* raw = nullptr;
    int ret = avio_open2(&raw, arg, AVIO_FLAG_READ, nullptr, nullptr);
    IoContextPtr io(raw);
    std::string text;
    if (ret >= 0) {
        char buf[4096];
        for (;;) {
            int n = avio_read(io.get(), reinterpret_cast<unsigned char*>(buf), sizeof(buf));
            if (n == AVERROR_EOF || n == 0)
                break;
            if (n < 0) {
                ret = n;
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
        // A read error can surface as an ordinary end of file; the error kept in the context stops
        // a cut-off script from being used.
        if (ret >= 0 && io->error < 0)
            ret = io->error;
    }
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot read the filtergraph script \"%s\": %s\n", arg,
               library_error_text(ret).c_str());
        return AVERROR(EINVAL);
    }
    return filter_complex_option(options, key, text.c_str());
}

}  // namespace cantora::engine
