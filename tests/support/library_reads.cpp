/*
 * Relies on the linker's wrap option, which sends calls to these two functions to the __wrap_
 * versions; they count the call and pass it on through __real_. The count goes up before the
 * library runs, so failed attempts are included.
 */
#include "support/library_reads.h"

extern "C" {
#include <libavformat/avformat.h>

int __real_avformat_open_input(AVFormatContext** context, const char* url, const AVInputFormat* format,
                               AVDictionary** options);
int __real_avformat_find_stream_info(AVFormatContext* context, AVDictionary** options);
}

#include <atomic>

namespace {
// Atomic, so calls from several threads are all counted.
std::atomic<int> g_library_reads{0};
}  // namespace

extern "C" int __wrap_avformat_open_input(AVFormatContext** context, const char* url, const AVInputFormat* format,
                                          AVDictionary** options)
{
    ++g_library_reads;
    return __real_avformat_open_input(context, url, format, options);
}

extern "C" int __wrap_avformat_find_stream_info(AVFormatContext* context, AVDictionary** options)
{
    ++g_library_reads;
    return __real_avformat_find_stream_info(context, options);
}

namespace cantora::test {

int library_reads() { return g_library_reads.load(); }

}  // namespace cantora::test
