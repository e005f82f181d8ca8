/*
 * Turns parsed command-line options and names into what opening code needs: codec options filtered
 * per stream, permission to write an output, an open preset file, a rotation angle. The option
 * functions go through codec_options_for_stream, which probe_options_per_stream calls once per
 * input stream. The preset search builds each candidate with format_path and opens the first that
 * exists. The overwrite check reads the global settings and may wait for an answer on standard
 * input, swapping the process's SIGINT action meanwhile.
 */
#include "engine/options/stream_file_utils.h"

#include "engine/control/termination.h"
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
}

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace cantora::engine {

namespace {

// Formats into the caller's buffer; false (and nothing opened) when the path
// would not fit, so a cut path never names some other file.
bool format_path(char* path, const char* format, ...)
{
    // vsnprintf returns the length the full text needs, without its terminator, so 999 characters
    // fit and 1000 are refused. The buffer must hold kPresetPathSize bytes, and after a refusal
    // its content is not a usable path.
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(path, kPresetPathSize, format, ap);
    va_end(ap);
    return n >= 0 && static_cast<std::size_t>(n) < kPresetPathSize;
}

std::string executable_folder()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    // "/opt/app/bin/tool" gives "/opt/app/bin"; an empty result tells the caller to skip this
    // folder.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    path.resize(slash);
    return path;
}

}  // namespace

Dictionary codec_options_for_stream(const Dictionary& opts, AVCodecID codec_id, AVFormatContext* fmt, AVStream* st,
                                    const AVCodec* codec)
{
    Dictionary result;
    const bool encoding = fmt->oformat != nullptr;
    int flags = encoding ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    const AVClass* cc = avcodec_get_class();
    if (!codec)
        codec = encoding ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

    // Stays 0 for other stream types, which turns off the letter-prefix fallback in the loop.
    char prefix = 0;
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so passing the last entry back
    // walks the whole dictionary.
    while ((e = av_dict_get(opts.get(), "", e, AV_DICT_IGNORE_SUFFIX))) {
        std::string key = e->key;
        if (const std::size_t colon = key.find(':'); colon != std::string::npos) {
            // For "b:v" the specifier is "v"; on a match the key is cut to "b" before the lookup.
            // A negative result drops the entries already collected too, so the caller never gets
            // a partial set.
            const int match = stream_matches_specifier(fmt, st, key.c_str() + colon + 1);
            if (match < 0)
                return Dictionary();
            if (match == 0)
                continue;
            key.resize(colon);
        }
        // The searches take the address of a class pointer because there is no codec context yet;
        // AV_OPT_SEARCH_FAKE_OBJ says so. The flags limit matches to the stream's type and
        // direction. Without a codec this branch takes every key as written, so "vb" then keeps
        // its letter.
        if (av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (codec->priv_class &&
             av_opt_find(const_cast<const AVClass**>(&codec->priv_class), key.c_str(), nullptr, flags,
                         AV_OPT_SEARCH_FAKE_OBJ))) {
            result.set(key.c_str(), e->value);
        } else if (prefix && key[0] == prefix &&
                   av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)) {
            result.set(key.c_str() + 1, e->value);
        }
    }
    return result;
}

std::vector<Dictionary> probe_options_per_stream(AVFormatContext* fmt, const Dictionary& codec_opts)
{
    std::vector<Dictionary> per_stream;
    if (!fmt->nb_streams)
        return per_stream;
    // Reserving first puts the vector's own allocation inside the try. On failure the result is
    // empty even though streams exist; otherwise entry i belongs to stream i.
    try {
        per_stream.reserve(fmt->nb_streams);
    } catch (const std::bad_alloc&) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
        return per_stream;
    }
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        per_stream.push_back(codec_options_for_stream(codec_opts, fmt->streams[i]->codecpar->codec_id, fmt,
                                                      fmt->streams[i], nullptr));
    return per_stream;
}

bool check_output_overwrite(const char* filename)
{
    const EngineSettings& settings = engine_settings();
    if (settings.y) {
        if (settings.n) {
            std::fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
            return false;
        }
        return true;
    }

    // Only the "file" protocol is checked for an existing target; avio_check returns 0 when the
    // file is there. Other protocols pass without a question.
    const char* protocol = avio_find_protocol_name(filename);
    if (!protocol || std::strcmp(protocol, "file") != 0 || avio_check(filename, 0) != 0)
        return true;

    if (settings.stdin_interaction && !settings.n) {
        std::fprintf(stderr, "File '%s' already exists. Overwrite ? [y/N] ", filename);
        std::fflush(stderr);
        // Ctrl+C at the question ends the program, as a terminal user expects.
        struct sigaction previous = {};
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        sigaction(SIGINT, &default_action, &previous);
        if (!ask_yes_no()) {
            // Put back what was there, so a refusal does not change how later
            // runs of this process react to Ctrl+C.
            sigaction(SIGINT, &previous, nullptr);
            av_log(nullptr, AV_LOG_FATAL, "Not overwriting - exiting\n");
            return false;
        }
        // The yes path does not restore the saved action: SIGINT is still at its default here, and
        // this call sets up handling for the run that follows.
        install_termination_handlers();
        return true;
    }

    av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", filename);
    return false;
}

std::FILE* open_preset_file(char* path, const char* preset_name, bool is_path, const char* codec_name)
{
    // A preset given as a path is opened as it stands, with no folder search and no added suffix.
    if (is_path) {
        if (!format_path(path, "%s", preset_name))
            return nullptr;
        return std::fopen(path, "r");
    }

    const std::string exe_folder = executable_folder();
    const std::string exe_presets = exe_folder.empty() ? std::string() : exe_folder + "/presets";
    // exe_presets must outlive the loop, since the array keeps only a pointer into it. A null base
    // is skipped.
    const char* bases[3] = {std::getenv("CANTORA_DATADIR"), std::getenv("HOME"),
                            exe_presets.empty() ? nullptr : exe_presets.c_str()};
    for (int i = 0; i < 3; ++i) {
        if (!bases[i])
            continue;
        // Only HOME, at index 1, gets the subfolder: with HOME "/home/u", preset "fast" and codec
        // "libx264", it tries "/home/u/.cantora/fast.preset", then
        // "/home/u/.cantora/libx264-fast.preset".
        const char* sub = i == 1 ? "/.cantora" : "";
        if (format_path(path, "%s%s/%s.preset", bases[i], sub, preset_name)) {
            if (std::FILE* f = std::fopen(path, "r"))
                return f;
        }
        if (codec_name && format_path(path, "%s%s/%s-%s.preset", bases[i], sub, codec_name, preset_name)) {
            if (std::FILE* f = std::fopen(path, "r"))
                return f;
        }
    }
    return nullptr;
}

bool ask_yes_no(std::FILE* in)
{
    int c = std::fgetc(in);
    const bool yes = c == 'y' || c == 'Y';
    // Reads off the rest of the line so that the "es" of "yes" is not taken as later input. End of
    // input at once counts as no.
    while (c != '\n' && c != EOF)
        c = std::fgetc(in);
    return yes;
}

bool ask_yes_no() { return ask_yes_no(stdin); }

double stream_rotation_degrees(const AVStream* st)
{
    double theta = 0;
    if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "rotate", nullptr, 0);
        tag && std::strcmp(tag->value, "0") != 0) {
        char* tail = nullptr;
        theta = av_strtod(tag->value, &tail);
        // Text left after the number voids the tag, and a zero angle lets the display matrix
        // decide below.
        if (*tail)
            theta = 0;
    }
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (theta == 0 && matrix && size >= 9 * sizeof(std::int32_t)) {
        theta = -av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
        // A degenerate matrix has no angle; treat it as no rotation.
        if (std::isnan(theta))
            theta = 0;
    }

    // Brings the angle into one turn: -90 becomes 270 and 450 becomes 90. The 0.9 shifts the wrap
    // point so that a value just under a full turn lands near 0, 359.5 becoming -0.5.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // Warns when the angle is over 2 degrees from the nearest quarter turn, as 45 is; the angle is
    // still returned unrounded.
    if (std::fabs(theta - 90 * std::round(theta / 90)) > 2)
        av_log(nullptr, AV_LOG_WARNING, "Odd rotation angle\n");
    return theta;
}

void log_file_error(const char* filename, int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    const char* message = text;
    // A negative return means the library has no text for this code, so the system's errno text is
    // used instead.
    if (av_strerror(code, text, sizeof(text)) < 0)
        message = std::strerror(AVUNERROR(code));
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, message);
}

}  // namespace cantora::engine
