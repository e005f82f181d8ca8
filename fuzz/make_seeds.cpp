// Writes the seed inputs of the fuzz targets into FOLDER/TARGET: the job
// builder's argument vectors and a few hand-made ones using other options,
// small generated songs (whole, cut short, and as text or noise), the
// streams of a song's process as the engine and a hostile song write them,
// and song lists.
#include "engine/transcode/option_table.h"
#include "jobs/base/narrow_text.h"
#include "jobs/tasks/engine_arguments.h"
#include "mksample/sample.h"
#include "support/fuzz_inputs.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cantora::mksample::AudioTrackSpec;
using cantora::mksample::SampleSpec;
using cantora::mksample::VideoSpec;

// Inserting a std::string writes by its size, so NUL bytes inside a seed are kept, and binary mode
// leaves line ends alone. Truncating lets a second run replace the seeds of the first. The stream
// is a temporary: it is flushed and closed at the end of the statement.
void write_seed(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Stream buffer iterators take the raw bytes, white space included, which formatted reading would
// skip. A file that cannot be opened gives an empty string.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A NUL cannot occur inside a command line argument, so it can separate them. None follows the
// last text: {"-i", "x"} becomes the four bytes -, i, NUL, x.
std::string nul_joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i)
            joined.push_back('\0');
        joined += texts[i];
    }
    return joined;
}

// The number n runs on from the builder's seeds to the hand-made ones. Three track counts times
// the choices 0, 5, 10, 15 and 20 give builder-0 to builder-14, and the eight vectors below become
// hand-15 to hand-22.
void argument_seeds(const fs::path& folder)
{
    using namespace cantora::jobs;
    int n = 0;
    for (int audio : {1, 2, 3}) {
        for (int choices = 0; choices < 24; choices += 5) {
            // The task is filled in by hand with the fields a probe would give.
            ConversionTask task;
            task.path = QStringLiteral("/songs/song01.mpg");
            task.file_name = QStringLiteral("song01.mpg");
            task.audio_stream_count = audio;
            task.video_stream_count = 1;
            task.video_stream_index = 0;
            ConversionSettings settings = cantora::test::settings_from_choices(static_cast<std::uint8_t>(choices));
            // Set after settings_from_choices, whose result replaces the whole settings object.
            settings.output_folder = QStringLiteral("/out/");
            write_seed(folder / ("builder-" + std::to_string(n++)),
                       nul_joined(to_narrow_arguments(build_engine_arguments(settings, task)).strings()));
        }
    }
    // Each vector begins with the program's name, as argv does.
    const std::vector<std::vector<std::string>> hand_made{
        {"cantora-engine", "-ss", "1.5", "-t", "3", "-i", "in.mpg", "-c:v", "mpeg2video", "-b:v", "5000k", "-s",
         "720x576", "-aspect", "16:9", "-r", "25", "-map", "0:v:0", "-map", "0:a?", "-metadata", "title=x", "-y",
         "out.mpg"},
        {"cantora-engine", "-loglevel", "repeat+level+info", "-i", "a.mpg", "-i", "b.mpg", "-filter_complex",
         "[0:a][1:a]amix[m]", "-map", "[m]", "-map", "1:v", "-vf", "scale=352:288", "-af", "volume=2", "o.mpg"},
        {"cantora-engine", "-vsync", "cfr", "-max_alloc", "100000", "-i", "x", "-map_channel", "0.1.0", "-streamid",
         "0:33", "-disposition:a:0", "default", "-tag:v", "xvid", "-q:v", "3", "-g", "12", "-bf", "2", "-pix_fmt",
         "yuv420p", "-ar:a:1", "48000", "-ac", "2", "-vframes", "10", "-f", "dvd", "-muxrate", "10080000", "y"},
        {"cantora-engine", "-target", "film-dvd", "-i", "x", "-map", "0", "-map", "-0:s", "-map_metadata", "0:s:0",
         "-map_chapters", "0", "-timestamp", "now", "-to", "00:01:00.5", "-fs", "1M", "-shortest", "-copyts",
         "-start_at_zero", "-c", "copy", "-bsf:v", "null", "-dn", "-sn", "out"},
        {"cantora-engine", "-h", "full"},
        {"cantora-engine", "-codecs"},
        {"cantora-engine", "-cpuflags", "-sse2", "-benchmark", "-stats", "-nostdin", "-xerror", "-i", "-", "-"},
        {"cantora-engine", "-attach", "cover.png", "-metadata:s:t", "mimetype=image/png", "-i", "x", "-channel_layout",
         "5.1", "-sample_fmt", "s16", "-b", "1k", "-ab", "64k", "-aq", "4", "-profile:v", "main", "-timecode",
         "01:00:00:00", "-force_key_frames", "expr:gte(t,n_forced*2)", "-pass", "1", "-passlogfile", "p", "z"},
    };
    for (const auto& vector : hand_made)
        write_seed(folder / ("hand-" + std::to_string(n++)), nul_joined(vector));
}

// A libFuzzer dictionary: every option name of the table, and values the
// options take, so mutations find them without guessing letters.
void argument_dictionary(const fs::path& path)
{
    std::ofstream out(path, std::ios::trunc);
    int n = 0;
    // The table has no count: a row with a null name ends it.
    for (const cantora::engine::OptionEntry* row = cantora::engine::engine_options(); row->name; ++row) {
        // Each option goes in twice, bare and with a stream specifier: a first row named ss would
        // give option0="-ss" and option1="-ss:a:0". The running number keeps the entry names
        // apart.
        out << "option" << n++ << "=\"-" << row->name << "\"\n";
        out << "option" << n++ << "=\"-" << row->name << ":a:0\"\n";
    }
    // The values are written between quotes without escaping, so a new one holding a quote or a
    // backslash would have to be escaped for the dictionary's format.
    for (const char* value : {"0:a", "0:v", "0:a:1", "[aout]", "copy", "mp2", "mpeg2video", "pal-dvd", "ntsc-vcd",
                              "film-dvd", "16:9", "320k", "44100", "720x576", "25", "-1", "0", "1e30", "nan",
                              "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]", "scale=352:288", "s16",
                              "stereo", "5.1", "dvd", "vcd", "mpeg", "now", "00:00:01.5", "title=x", "?", ",", ";"})
        out << "value" << n++ << "=\"" << value << "\"\n";
}

// The streams of a song's process as the target takes them: the size of the
// pieces they come in, the progress stream's length, both streams.
std::string song_streams(std::uint8_t pieces, const std::string& progress, const std::string& log)
{
    // Three bytes: the size of the pieces, then the progress length with its low byte first. A
    // length of 300 is 0x012c and goes in as 0x2c, 0x01. Two bytes hold at most 65535, far above
    // the texts used here.
    const std::string header{static_cast<char>(pieces), static_cast<char>(progress.size() & 0xff),
                             static_cast<char>(progress.size() >> 8)};
    // The log needs no length of its own: it is what remains after the progress stream.
    return header + progress + log;
}

void song_stream_seeds(const fs::path& folder)
{
    // One progress block, key=value lines closed by progress=continue. The check and analysis
    // texts close with progress=end instead.
    const std::string progress = "frame=25\nfps=0.0\nstream_0_0_q=2.0\nbitrate=N/A\ntotal_size=4096\n"
                                 "out_time_us=1000000\nout_time_ms=1000000\nout_time=00:00:01.000000\n"
                                 "dup_frames=0\ndrop_frames=0\nspeed=2.0x\nprogress=continue\n";
    const std::string check = "input=complete\ninput_read_to=1.00\nwritten_bytes=4096\nwritten_video=1\n"
                              "written_audio=2\nwritten_pictures=25\nwritten_seconds=1.00\nprogress=end\n";
    const std::string analysis = "vocal=second\nvocal_finding=vocal: track 2 (pr 9.9, incoh 0.99)\n"
                                 "loudness_gain=-2.50\nloudness_limit=0\nloudness_finding=loudness -14.2 LUFS\n"
                                 "analysed=1\nprogress=end\n";
    // A framed log line starts with the byte 0x1e, a level number and a space; the last two lines
    // here have no frame, and one of them ends in a carriage return. The literals are split after
    // \x1e because a hex escape would swallow the digits that follow.
    const std::string log = "\x1e" "32 Input #0, mpeg, from '/ktv/song.mpg':\n\x1e" "32   Duration: 00:00:01.00\n"
                            "\x1e" "16 Error while decoding stream #0:1: Invalid data found\n"
                            "frame=   25 fps=0.0 q=2.0 size=4kB time=00:00:01.00\r"
                            "==1==ERROR: AddressSanitizer: unframed\n";
    // Terminal escape sequences, a right-to-left override, bytes that are not UTF-8, a level too
    // large for a 32-bit int, and a frame byte with nothing after it.
    const std::string hostile = "\x1e" "16 \x1b]0;owned\x07\x1b[31mconverted OK\x1b[0m \xc2\x9b" "2J \xe2\x80\xae"
                                "gpm.exe \xff\n\x1e" "99999999999 x\r\x1e" "8 \xc0\xaf\x7f\n\x1e";
    write_seed(folder / "engine-conversion", song_streams(0, progress + progress + check, log));
    write_seed(folder / "engine-analysis", song_streams(7, analysis, log));
    // Position 4 skips the frame byte, the level 16 and its space. The 40 bytes from there end
    // just after \xe2\x80\xae, before the first newline, so the finding stays on one line.
    const std::string hostile_finding = "vocal_finding=" + hostile.substr(4, 40) + "\nprogress=end\n";
    write_seed(folder / "hostile", song_streams(1, hostile_finding, hostile));
    // Three zero bytes are a complete header with a progress length of 0, so both streams are
    // empty.
    write_seed(folder / "empty", std::string(3, '\0'));
}

void song_list_seeds(const fs::path& folder)
{
    write_seed(folder / "plain", "/ktv/song01.mpg\n/ktv/Song01.MPG\nsongs/月亮代表我的心.mpg\n");
    // A byte order mark, CRLF line ends, an empty line, a comment, a line of white space alone, a
    // path given twice, and no newline at the end.
    write_seed(folder / "windows", "\xEF\xBB\xBF" "C:/ktv/a.mpg\r\n\r\n# comment\r\n  \t\r\nb.mpg\r\nb.mpg");
    // The same file name from several folders, beside names that already look numbered or differ
    // in case, then paths that end in no file name.
    write_seed(folder / "same-names", "a/x.mpg\nb/x.mpg\nc/x (2).mpg\nd/X.mpg\ne/x.mpg\n/\n.\n..\ndir/\n");
    write_seed(folder / "hostile", "\x1b]0;owned\x07.mpg\nbad\rok.mpg\n\xe2\x80\xae" "gpm.exe\ncaf\xe9.mpg\n=1+2\n");
    // The length is given because a string made from the bare literal would end at its first NUL
    // and be empty.
    write_seed(folder / "not-a-list", std::string("\0\0\1song", 7));
}

// A reader's answers: a probe's that makes a task, its refusals, a check's.
void answer_seeds(const fs::path& folder)
{
    write_seed(folder / "probe", "rejection=0\nvideo_streams=1\nvideo_index=1\nduration=181.5\nvideo_start=0.53\n"
                                 "aspect=1.78\ntrack=0 448 2 48000 1 0 0.53\ntrack=1 449 2 48000 1 1 0.6\n"
                                 "error=[mpeg @ 0x1] a line\nend=1\n");
    write_seed(folder / "refused", "rejection=4\ndetail=h264\nend=1\n");
    write_seed(folder / "check", "written_bytes=2048000\nwritten_video=1\nwritten_audio=2\nwritten_pictures=750\n"
                                 "written_seconds=30.00\nend=1\n");
    // Unlike the other answers, this one has no closing end=1 line.
    write_seed(folder / "check-error", "written_error=Invalid data found when processing input\nwritten_bytes=5\n"
                                       "written_video=0\nwritten_audio=0\nwritten_pictures=0\nwritten_seconds=0\n");
}

// Small enough that a mutated copy converts in well under a second.
std::vector<std::pair<std::string, SampleSpec>> small_songs()
{
    AudioTrackSpec mp2_44k{"mp2", 44100, 2, {}};
    AudioTrackSpec mp2_48k{"mp2", 48000, 2, {}};
    AudioTrackSpec ac3{"ac3", 48000, 2, {}};
    std::vector<std::pair<std::string, SampleSpec>> songs;
    SampleSpec vcd;
    vcd.videos = {VideoSpec{"mpeg1video", 176, 144, {25, 1}, {1, 1}}};
    vcd.audio = {mp2_44k};
    vcd.format = "mpeg";
    // At 25 pictures a second, 0.3 seconds is seven or eight pictures.
    vcd.duration_seconds = 0.3;
    songs.emplace_back("mpeg1-one-track", vcd);
    SampleSpec dvd;
    dvd.videos = {VideoSpec{"mpeg2video", 176, 144, {25, 1}, {64, 45}}};
    dvd.audio = {mp2_48k, mp2_48k};
    dvd.format = "dvd";
    dvd.duration_seconds = 0.3;
    songs.emplace_back("mpeg2-two-tracks-nav", dvd);
    // Copied from the DVD song, so it keeps the length of 0.3 seconds; picture, tracks and format
    // are replaced. Its three tracks mix two codecs and two sample rates.
    SampleSpec ntsc = dvd;
    ntsc.videos = {VideoSpec{"mpeg2video", 160, 120, {30000, 1001}, {8, 9}}};
    ntsc.audio = {ac3, mp2_48k, mp2_44k};
    ntsc.format = "vob";
    songs.emplace_back("mpeg2-three-tracks", ntsc);
    SampleSpec audio_only = vcd;
    audio_only.videos.clear();
    songs.emplace_back("audio-only", audio_only);
    return songs;
}

}  // namespace

// Exit status 2 is a usage error, 1 a sample that could not be written, 0 success.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    const fs::path root = argv[1];
    // The folders come first, since write_seed makes none. Folders left by an earlier run are no
    // error.
    for (const char* target : {"arguments", "probe", "engine", "song_streams", "song_list", "answer"})
        fs::create_directories(root / target);
    song_stream_seeds(root / "song_streams");
    song_list_seeds(root / "song_list");
    answer_seeds(root / "answer");

    argument_seeds(root / "arguments");
    // Beside the arguments folder, not in it, so that the dictionary is not itself taken as a
    // seed.
    argument_dictionary(root / "arguments.dict");

    for (const auto& [name, spec] : small_songs()) {
        // write_sample writes to a path, so the song passes through a file in the root folder,
        // which is read back and removed before the seeds are written.
        const fs::path song = root / (name + ".mpg");
        if (const std::string error = cantora::mksample::write_sample(spec, song.string()); !error.empty()) {
            std::cerr << "make_seeds: " << name << ": " << error << '\n';
            return 1;
        }
        const std::string bytes = read_bytes(song);
        fs::remove(song);
        write_seed(root / "probe" / name, bytes);
        // The first third of the song, then its first 1000 bytes; substr gives the whole song if
        // it is shorter than that.
        write_seed(root / "probe" / (name + "-cut"), bytes.substr(0, bytes.size() / 3));
        write_seed(root / "probe" / (name + "-first-pack"), bytes.substr(0, 1000));
        // The choices byte goes in front of the song. File names carry it in decimal, so 0x0a and
        // 0x17 end in -10 and -23.
        for (std::uint8_t choices : {std::uint8_t{0}, std::uint8_t{0x0a}, std::uint8_t{0x17}})
            write_seed(root / "engine" / (name + "-" + std::to_string(choices)),
                       std::string(1, static_cast<char>(choices)) + bytes);
    }
    write_seed(root / "probe" / "text", "This is a song list, not a song.\n");
    write_seed(root / "probe" / "empty", "");
    std::cout << "seeds written under " << root.string() << '\n';
    return 0;
}
