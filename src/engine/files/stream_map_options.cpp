// The handlers of "-map", "-map_channel" and "-attach". Inputs are all open
// when output options are applied, so indices and specifiers are checked
// against the real streams here.
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstdlib>
#include <string>

namespace cantora::engine {

namespace {

// Returned as a signed int so that the range checks compare it with parsed indices that may be
// negative.
int input_file_count()
{
    return static_cast<int>(engine_state().input_files.size());
}

// The index must already lie in 0 to input_file_count() - 1, because the vector access checks
// nothing. The context stays owned by its input file record.
AVFormatContext* input_context(int index)
{
    return engine_state().input_files[static_cast<std::size_t>(index)]->ctx.get();
}

}  // namespace

// Cuts the argument down step by step: a leading '-', then the part after a comma (the sync
// stream), then either a bracketed graph label or a file index with a stream specifier and an
// optional '?'. A positive map appends one request per matching stream, without looking for
// duplicates, so mapping a stream twice yields two requests. A negative map only disables requests
// made before it.
int parse_map_option(FileOptions* o, const char* key, const char* arg)
{
    (void)key;
    const bool negative = arg[0] == '-';
    if (negative)
        arg++;
    std::string map = arg;

    int sync_file = -1;
    int sync_stream = -1;
    if (const std::size_t comma = map.find(','); comma != std::string::npos) {
        const std::string sync = map.substr(comma + 1);
        map.resize(comma);
        char* rest = nullptr;
        // Base 0 also accepts hex and octal forms. Text without digits reads as 0 and leaves rest
        // at its start.
        const long index = std::strtol(sync.c_str(), &rest, 0);
        if (index < 0 || index >= input_file_count()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sync file index: %d.\n", static_cast<int>(index));
            return -1;
        }
        // Steps over the separator after the index: "1:0" gives file 1 and leaves "0" as the
        // specifier.
        if (*rest)
            rest++;
        sync_file = static_cast<int>(index);
        AVFormatContext* ic = input_context(sync_file);
        // The first matching stream becomes the sync stream, even if the specifier fits several.
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            if (stream_matches_specifier(ic, ic->streams[i], rest) > 0) {
                sync_stream = static_cast<int>(i);
                break;
            }
        }
        if (sync_stream < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Sync stream specification in map %s does not match any streams.\n", arg);
            return -1;
        }
    }

    if (map[0] == '[') {
        const char* c = map.c_str() + 1;
        // The token is allocated by the library and has to be freed on both paths. "[out]" yields
        // "out", and text after the closing bracket is not looked at.
        char* label = av_get_token(&c, "]");
        // An empty label could never name a graph output.
        if (!label || !*label) {
            av_free(label);
            av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", map.c_str());
            return -1;
        }
        MapRequest request;
        request.linklabel = label;
        av_free(label);
        o->map.push_back(std::move(request));
        return 0;
    }

    bool allow_empty = false;
    // The mark is cut off before the number and specifier are parsed, so neither ever sees it.
    if (const std::size_t q = map.find('?'); q != std::string::npos) {
        allow_empty = true;
        map.resize(q);
    }
    char* rest = nullptr;
    const long file_index = std::strtol(map.c_str(), &rest, 0);
    if (file_index < 0 || file_index >= input_file_count()) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index: %d.\n", static_cast<int>(file_index));
        return -1;
    }
    // With no digits the index is 0 and the whole text is the specifier, so "v" is looked up in
    // the first input.
    const char* spec = *rest == ':' ? rest + 1 : rest;
    AVFormatContext* ic = input_context(static_cast<int>(file_index));

    bool empty = false;
    if (negative) {
        // With no earlier request there is nothing the negation could remove.
        empty = o->map.empty();
        // Requests are flagged, not erased. "-map 0 -map -0:1" keeps every request of file 0 and
        // disables the one for stream 1; a positive map given later adds fresh, enabled ones.
        // Graph labels are passed over, since they name no input stream.
        for (MapRequest& m : o->map) {
            if (!m.linklabel.empty() || m.file_index != file_index)
                continue;
            if (m.stream_index < 0 || m.stream_index >= static_cast<int>(ic->nb_streams))
                continue;
            if (stream_matches_specifier(ic, ic->streams[m.stream_index], spec) > 0)
                m.disabled = 1;
        }
    } else {
        const std::size_t before = o->map.size();
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            if (stream_matches_specifier(ic, ic->streams[i], spec) <= 0)
                continue;
            MapRequest m;
            m.file_index = static_cast<int>(file_index);
            m.stream_index = static_cast<int>(i);
            // Without a sync part a stream is its own sync reference. "0:1,1:0" gives file 0,
            // stream 1 with sync file 1, stream 0.
            m.sync_file_index = sync_file >= 0 ? sync_file : m.file_index;
            m.sync_stream_index = sync_file >= 0 ? sync_stream : m.stream_index;
            o->map.push_back(std::move(m));
        }
        empty = o->map.size() == before;
    }

    if (empty) {
        if (allow_empty) {
            av_log(nullptr, AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", arg);
            return 0;
        }
        av_log(nullptr, AV_LOG_FATAL, "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
               arg);
        return -1;
    }
    return 0;
}

// Tries the short form for a muted channel first, "-1" or "-1:file.stream", then the full form.
// "0.1.2:0.1" stops the first scan at the '.', so n is 1 with channel 0 and the second scan takes
// over.
int parse_channel_map_option(FileOptions* o, const char* key, const char* arg)
{
    (void)key;
    o->map_channel.emplace_back();
    ChannelMapRequest& m = o->map_channel.back();

    int channel = 0, ofile = -1, ostream = -1;
    int n = std::sscanf(arg, "%d:%d.%d", &channel, &ofile, &ostream);
    if ((n == 1 || n == 3) && channel == -1) {
        m.file_idx = m.stream_idx = -1;
        m.channel_idx = -1;
        m.ofile_idx = n == 1 ? -1 : ofile;
        m.ostream_idx = n == 1 ? -1 : ostream;
        return 0;
    }

    int file = 0, stream = 0;
    // Starts again from the beginning of the text. Three fields leave the output unspecified (-1
    // for both indices): "1.0.1" is file 1, stream 0, channel 1. Any count besides three and five
    // means a partly written pair.
    n = std::sscanf(arg, "%d.%d.%d:%d.%d", &file, &stream, &channel, &ofile, &ostream);
    if (n != 3 && n != 5) {
        av_log(nullptr, AV_LOG_FATAL, "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
        return -1;
    }
    m.file_idx = file;
    m.stream_idx = stream;
    m.channel_idx = channel;
    m.ofile_idx = n == 5 ? ofile : -1;
    m.ostream_idx = n == 5 ? ostream : -1;

    if (file < 0 || file >= input_file_count()) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file index: %d\n", file);
        return -1;
    }
    AVFormatContext* ic = input_context(file);
    // This check has to precede the access to streams[stream] below.
    if (stream < 0 || stream >= static_cast<int>(ic->nb_streams)) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", file, stream);
        return -1;
    }
    const AVCodecParameters* par = ic->streams[stream]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", file, stream);
        return -1;
    }
    // Channels count from 0, so a stereo stream accepts 0 and 1.
    if (channel < 0 || channel >= par->ch_layout.nb_channels) {
        av_log(nullptr, AV_LOG_FATAL, "mapchan: invalid audio channel #%d.%d.%d\n", file, stream, channel);
        return -1;
    }
    return 0;
}

// Only appends the name, so repeated options add up in the order given; nothing is opened at this
// point.
int parse_attach_option(FileOptions* o, const char* key, const char* arg)
{
    (void)key;
    o->attach.emplace_back(arg);
    return 0;
}

}  // namespace cantora::engine
