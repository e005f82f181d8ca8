/*
 * Turns a list of arguments into a sample specification and an output path, then has the sample
 * written. The option loop only gathers values: each video waits in a PendingVideo, and the
 * general size, rate and aspect wait beside it. They are merged into the specification after the
 * last argument, so the order of options does not matter. Small parsers report failure as nullopt,
 * false or a message, where an empty message means success; the first message ends parsing and
 * travels in the result's error field. The runner turns that result, and the writer's own message,
 * into output and an exit status.
 */
#include "mksample/cli.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace cantora::mksample {

namespace {

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty string gives one empty part. The
// result therefore has at least one element, and callers may read parts[0] without a check.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = s.find(sep, start);
        // For the last field pos is npos; the count is then larger than what remains and substr
        // cuts it at the end of the string.
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

std::optional<long long> parse_int(const std::string& s)
{
    long long v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // from_chars stops quietly at the first character it cannot use, so "25x" parses as 25;
    // comparing p with end is what refuses the leftover. A number too large for long long comes
    // back as an error in ec.
    if (s.empty() || ec != std::errc() || p != end)
        return std::nullopt;
    return v;
}

std::optional<double> parse_double(const std::string& s)
{
    double v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    // from_chars also accepts "inf" and "nan", which would slip through range checks such as *d <=
    // 0 in the callers; isfinite stops them here.
    if (s.empty() || ec != std::errc() || p != end || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<int> parse_positive_int(const std::string& s, long long max)
{
    // The range is checked while the value is still a long long, so the cast below cannot overflow
    // as long as max itself fits an int.
    auto v = parse_int(s);
    if (!v || *v <= 0 || *v > max)
        return std::nullopt;
    return static_cast<int>(*v);
}

// "N" or "N<sep>D" with N, D positive.
std::optional<Rational> parse_ratio(const std::string& s, char sep, bool allow_plain)
{
    // "30000/1001" becomes {30000, 1001}, not reduced; "25" becomes {25, 1} only where allow_plain
    // is set. "25/" splits into two parts with the second empty, and is refused.
    const auto parts = split(s, sep);
    if (parts.size() == 1 && allow_plain) {
        auto n = parse_positive_int(parts[0], 1000000);
        if (!n)
            return std::nullopt;
        return Rational{*n, 1};
    }
    if (parts.size() != 2)
        return std::nullopt;
    auto n = parse_positive_int(parts[0], 1000000);
    auto d = parse_positive_int(parts[1], 1000000);
    if (!n || !d)
        return std::nullopt;
    return Rational{*n, *d};
}

std::optional<Rational> parse_rate(const std::string& s) { return parse_ratio(s, '/', true); }

std::optional<Rational> parse_sar(const std::string& s)
{
    // One slash anywhere selects the slash form, so a mixture such as "64:45/1" fails on the part
    // "64:45". A plain number is refused in both forms.
    if (s.find('/') != std::string::npos)
        return parse_ratio(s, '/', false);
    return parse_ratio(s, ':', false);
}

// Writes w and h only on success; each side must lie between 1 and 8192.
bool parse_size(const std::string& s, int& w, int& h)
{
    const auto parts = split(s, 'x');
    if (parts.size() != 2)
        return false;
    auto pw = parse_positive_int(parts[0], 8192);
    auto ph = parse_positive_int(parts[1], 8192);
    if (!pw || !ph)
        return false;
    w = *pw;
    h = *ph;
    return true;
}

// One --video as typed. An unset field means it was left out, and parse_command_line fills it once
// all general options are known.
struct PendingVideo {
    std::string codec;
    std::optional<std::pair<int, int>> size;
    std::optional<Rational> rate;
    std::optional<Rational> sar;
};

// CODEC[:WxH[:RATE[:SAR]]], where SAR is N:D or N/D and empty fields keep
// the defaults.
std::string parse_video(const std::string& arg, PendingVideo& v)
{
    auto parts = split(arg, ':');
    // "mpeg2video:720x576:25:64:45" splits into five parts; the last two are joined again to
    // "64:45". Skipped fields need their colons, as in "mpeg2video:::64:45", for the aspect to
    // land in the fourth place.
    if (parts.size() == 5) {  // the SAR was written N:D
        parts[3] += ":" + parts[4];
        parts.pop_back();
    }
    if (parts.size() > 4 || parts[0].empty())
        return "--video wants CODEC[:WxH[:RATE[:SAR]]], got '" + arg + "'";
    v.codec = parts[0];
    if (parts.size() > 1 && !parts[1].empty()) {
        int w = 0, h = 0;
        if (!parse_size(parts[1], w, h))
            return "bad size '" + parts[1] + "' in --video " + arg + " (want WxH)";
        v.size = std::make_pair(w, h);
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        v.rate = parse_rate(parts[2]);
        if (!v.rate)
            return "bad frame rate '" + parts[2] + "' in --video " + arg + " (want N or N/D)";
    }
    if (parts.size() > 3 && !parts[3].empty()) {
        v.sar = parse_sar(parts[3]);
        if (!v.sar)
            return "bad sample aspect '" + parts[3] + "' in --video " + arg + " (want N:D)";
    }
    return {};
}

// CODEC:RATE:CHANNELS[:TONE,TONE,...]
std::string parse_audio(const std::string& arg, AudioTrackSpec& a)
{
    const auto parts = split(arg, ':');
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty())
        return "--audio wants CODEC:RATE:CHANNELS[:TONE,TONE,...], got '" + arg + "'";
    a.codec = parts[0];
    auto rate = parse_positive_int(parts[1], 384000);
    if (!rate)
        return "bad sample rate '" + parts[1] + "' in --audio " + arg;
    a.sample_rate = *rate;
    auto channels = parse_positive_int(parts[2], 8);
    if (!channels)
        return "bad channel count '" + parts[2] + "' in --audio " + arg + " (want 1 to 8)";
    a.channels = *channels;
    a.tones_hz.clear();
    if (parts.size() == 4) {
        // An empty entry is an error, so neither "440," nor a bare colon after the channel count
        // passes.
        for (const auto& t : split(parts[3], ',')) {
            auto hz = parse_double(t);
            if (!hz || *hz <= 0)
                return "bad tone '" + t + "' in --audio " + arg + " (want Hz, more than 0)";
            a.tones_hz.push_back(*hz);
        }
        // Fewer tones than channels is accepted; only a surplus is refused.
        if (static_cast<int>(a.tones_hz.size()) > a.channels)
            return "more tones than channels in --audio " + arg;
    }
    return {};
}

// Both special cases give a 16:9 picture: 720 * 64/45 = 1024, and 1024:576 is 16:9; 720 * 32/27 is
// about 853.3, and 853.3:480 is 16:9 as well.
Rational default_sar(int w, int h)
{
    if (w == 720 && h == 576)
        return {64, 45};
    if (w == 720 && h == 480)
        return {32, 27};
    return {1, 1};
}

}  // namespace

std::string usage_text()
{
    // The default sizes, codecs and aspects named here are set in parse_command_line and
    // default_sar; change them together.
    return R"(Usage: cantora-mksample [OPTIONS] OUTPUT

Writes a synthetic MPEG program stream for tests and demos: moving pictures
and one sine tone per audio channel. The same arguments give the same bytes.

Options:
  --duration S         length in seconds (default 2)
  --video CODEC[:WxH[:RATE[:SAR]]]
                       a video stream; give it twice for two video streams.
                       CODEC: mpeg2video, mpeg1video, mpeg4, h264 (any video
                       encoder of this FFmpeg); empty fields take the defaults
                       below. Default: one mpeg2video stream (mpeg1video
                       352x288 for --format vcd)
  --no-video           no video stream
  --size WxH           default picture size (720x576; 352x288 for vcd)
  --rate R             default frame rate: 25, 30000/1001, 24000/1001, ...
                       (default 25)
  --sar N:D            default sample aspect ratio (64:45 for 720x576,
                       32:27 for 720x480, else 1:1)
  --audio CODEC:RATE:CHANNELS[:TONE,TONE,...]
                       an audio track, repeatable; CODEC mp2 or ac3, RATE in
                       Hz, CHANNELS 1, 2 or 6 (6 needs ac3), one tone in Hz
                       per channel. Channels without a tone get
                       300 + 200*(8*t + c) Hz for track t, channel c (from 0);
                       the LFE channel of a 6-channel track 100 + 20*t Hz.
                       Default: no audio
  --format F           dvd, vob, mpeg or vcd (default dvd)
  --start S            timestamps begin S seconds later than usual (default 0)
  -h, --help           this text

Streams come in this order: the videos, then the audio tracks (--format dvd
adds DVD navigation packs, which a probe shows as a data stream). Timestamps
begin at about 0.5 s plus --start. Keep tones below a quarter of the sample
rate to find them again after coding.
Exit status: 0 written, 1 writing failed, 2 usage error.

Example:
  cantora-mksample --duration 5 --video mpeg2video --size 720x576 --sar 64:45 \
    --audio mp2:48000:2:440,660 --audio mp2:48000:2:880,1320 --format dvd song.mpg
)";
}

CommandLine parse_command_line(const std::vector<std::string>& args)
{
    CommandLine cl;
    std::vector<PendingVideo> videos;
    bool no_video = false;
    std::optional<std::pair<int, int>> size;
    std::optional<Rational> rate;
    std::optional<Rational> sar;
    std::vector<std::string> positional;

    // Returns a copy of the result as filled so far, so a caller must look at error before using
    // the other fields.
    auto fail = [&cl](std::string msg) {
        cl.error = std::move(msg);
        return cl;
    };

    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // Everything after "--" is a file name, which allows an OUTPUT that begins with a dash. A
        // lone "-" counts as a file name too, through the length test below.
        if (arg == "--") {
            positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after this, so a later mistake may set error as well;
            // run_command_line looks at help first.
            cl.help = true;
            continue;
        }
        if (arg == "--no-video") {
            no_video = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Splits "--size=720x576" at the first equals sign. "--size=" carries an empty value and
        // does not take the next argument. The flags above were compared before this split, so
        // "--no-video=1" ends as an unknown option.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        static const char* const with_value[] = {"--duration", "--video", "--size",   "--rate",
                                                 "--sar",      "--audio", "--format", "--start"};
        // Checked before a value is fetched, so an unknown option at the end is reported as
        // unknown and not as lacking a value.
        bool known = false;
        for (const char* name : with_value)
            known = known || arg == name;
        if (!known)
            return fail("unknown option " + arg);
        std::string value;
        if (inline_value) {
            value = *inline_value;
        } else {
            if (i + 1 >= args.size())
                return fail(arg + " needs a value");
            // The next argument is taken even if it begins with a dash: "--start -1" reaches the
            // range check and is refused there.
            value = args[++i];
        }

        if (arg == "--duration") {
            auto d = parse_double(value);
            if (!d || *d <= 0 || *d > 3600)
                return fail("bad --duration '" + value + "' (want seconds, more than 0)");
            cl.spec.duration_seconds = *d;
        } else if (arg == "--start") {
            auto d = parse_double(value);
            if (!d || *d < 0 || *d > 1000)
                return fail("bad --start '" + value + "' (want seconds, 0 to 1000)");
            cl.spec.start_offset_seconds = *d;
        } else if (arg == "--video") {
            PendingVideo v;
            if (auto msg = parse_video(value, v); !msg.empty())
                return fail(msg);
            videos.push_back(std::move(v));
        } else if (arg == "--size") {
            int w = 0, h = 0;
            if (!parse_size(value, w, h))
                return fail("bad --size '" + value + "' (want WxH)");
            // Applies to every --video without a size of its own, including earlier ones; if
            // --size is repeated, the last one counts.
            size = std::make_pair(w, h);
        } else if (arg == "--rate") {
            rate = parse_rate(value);
            if (!rate)
                return fail("bad --rate '" + value + "' (want N or N/D, e.g. 30000/1001)");
        } else if (arg == "--sar") {
            sar = parse_sar(value);
            if (!sar)
                return fail("bad --sar '" + value + "' (want N:D)");
        } else if (arg == "--audio") {
            AudioTrackSpec a;
            if (auto msg = parse_audio(value, a); !msg.empty())
                return fail(msg);
            cl.spec.audio.push_back(std::move(a));
        } else if (arg == "--format") {
            if (value != "dvd" && value != "vob" && value != "mpeg" && value != "vcd")
                return fail("bad --format '" + value + "' (want dvd, vob, mpeg or vcd)");
            cl.spec.format = value;
        }
    }
    // Comes before the checks below so that --help works without an OUTPUT.
    if (cl.help)
        return cl;
    if (no_video && !videos.empty())
        return fail("--no-video and --video do not go together");
    if (positional.empty())
        return fail("no OUTPUT file given");
    if (positional.size() > 1)
        return fail("one OUTPUT file only, got '" + positional[0] + "' and '" + positional[1] + "'");
    cl.output = positional[0];

    // Known only now, since --format may follow the options whose defaults depend on it.
    const bool vcd = cl.spec.format == "vcd";
    if (!no_video && videos.empty())
        videos.push_back(PendingVideo{vcd ? "mpeg1video" : "mpeg2video", {}, {}, {}});
    cl.spec.videos.clear();
    for (const auto& pv : videos) {
        VideoSpec v;
        v.codec = pv.codec;
        // The video's own value wins, then the general option, then the default. With "--size
        // 704x576 --video mpeg1video:352x288 --video mpeg1video" the first stream is 352x288 and
        // the second 704x576.
        const auto wh = pv.size ? *pv.size : size ? *size : vcd ? std::make_pair(352, 288) : std::make_pair(720, 576);
        v.width = wh.first;
        v.height = wh.second;
        v.frame_rate = pv.rate ? *pv.rate : rate ? *rate : Rational{25, 1};
        // Needs the final width and height, so it must stay after them: 720x480 gets 32:27
        // whichever option set that size.
        v.sample_aspect = pv.sar ? *pv.sar : sar ? *sar : default_sar(v.width, v.height);
        cl.spec.videos.push_back(v);
    }
    if (cl.spec.videos.empty() && cl.spec.audio.empty())
        return fail("nothing to write: --no-video needs at least one --audio");
    return cl;
}

int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const CommandLine cl = parse_command_line(args);
    // Tested before error: "--help --bogus" prints the usage and returns 0, whereas "--bogus
    // --help" stops at the first argument and returns 2.
    if (cl.help) {
        out << usage_text();
        return 0;
    }
    if (!cl.error.empty()) {
        err << "cantora-mksample: " << cl.error << "\n"
            << "Try 'cantora-mksample --help'.\n";
        return 2;
    }
    // An empty message means the sample was written; any other text is shown and gives status 1,
    // apart from the 2 for bad arguments.
    const std::string msg = write_sample(cl.spec, cl.output);
    if (!msg.empty()) {
        err << "cantora-mksample: " << msg << "\n";
        return 1;
    }
    return 0;
}

}  // namespace cantora::mksample
