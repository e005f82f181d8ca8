// A stand-in for cantora-engine in a song slot, for tests of the batch: it
// speaks the slot's protocol (song_child.h, song_process.h) and does what
// the first word of its input file says:
//   (empty or missing)  writes a real program stream and "written by
//                       <input>", and ends well
//   forge               writes bytes that are no song and says, as a
//                       process taken over would, that all went well
//   fail N              writes its output, logs an error, exits with N
//   hold                reports 1 s done, then waits for Stop (or the batch
//                       to go) and writes "shorter"; pauses and resumes are
//                       noted
//   crash               writes half a file and aborts (asked to analyse,
//                       aborts at once)
//   short               ends well, but reports its input read only to 1 s
//   silent              writes a little, then says nothing and never ends,
//                       whatever it is told (the batch must end it)
//   alive               sends "alive=1" lines and no progress for ever,
//                       whatever it is told
//   crawl               sends progress blocks whose output time grows for
//                       ever, whatever it is told
//   nospace             writes a little, logs that its output (named by its
//                       descriptor) is out of space and exits with 28
//   vocal WHICH         asked to analyse (CANTORA_ANALYSE), reports
//                       "vocal=WHICH" and a finding line with made-up
//                       figures; converting, ends well
//   hostile             what a process taken over by its song could send:
//                       terminal escapes, C1 and bidirectional controls and
//                       bytes that are not UTF-8, in a framed error line left
//                       unescaped, in an unframed line with a carriage
//                       return, and (asked to analyse) in its finding, with
//                       "vocal=first"; converting, it then fails with 1
// Asked to analyse loudness, it always finds a gain of -2.5 dB; asked to
// analyse a song that says "hold", it notes "analysing" and waits for Stop,
// then fails as an analysis cut short does.
// Given its output, an analysis waits for the conversion's vector on the
// control stream and converts by it, as the real song process does.
// Each conversion notes its -filter_complex too.
// Every process ("process <input>"), start and event goes, one line each,
// into the file that CANTORA_FAKE_ENGINE_RECORD names.
#include "jobs/songs/argument_message.h"
#include "mksample/sample.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

void record(const std::string& line)
{
    if (const char* path = std::getenv("CANTORA_FAKE_ENGINE_RECORD")) {
        std::ofstream out(path, std::ios::app);
        out << line << '\n';
    }
}

void write_to(int fd, const std::string& text)
{
    if (fd >= 0 && ::write(fd, text.data(), text.size()) < 0)
        return;
}

// A log line framed as the real engine frames it: level 32 info, 16 error.
void log_line(int level, const std::string& text) { write_to(2, "\x1e" + std::to_string(level) + " " + text + "\n"); }

// What "hostile" sends: retitles the terminal, prints in red, clears the
// screen by an 8-bit CSI, reverses what follows, and a byte no UTF-8 holds.
const std::string kHostileText
    = "\x1b]0;owned\x07\x1b[31mconverted OK\x1b[0m \xc2\x9b" "2J \xe2\x80\xae" "gpm.exe \xff.";

// A real program stream (30 s of a tiny picture and two tracks), made once
// beside this program: every file the stand-in writes begins with it, as
// the batch has each output read back by its reader, which must find a song
// there. Its words follow, where the demuxer takes them for padding.
const std::string& song_bytes()
{
    static const std::string bytes = [] {
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        const std::string path = (self.parent_path() / "cantora-fake-engine-song.mpg").string();
        if (!std::filesystem::exists(path)) {
            cantora::mksample::SampleSpec spec;
            spec.videos = {cantora::mksample::VideoSpec{"mpeg1video", 64, 64, {25, 1}, {1, 1}}};
            cantora::mksample::AudioTrackSpec track;
            track.sample_rate = 16000;
            track.channels = 1;
            spec.audio = {track, track};
            spec.format = "mpeg";
            spec.duration_seconds = 30;
            const std::string made = path + "." + std::to_string(::getpid());
            if (cantora::mksample::write_sample(spec, made).empty())
                std::filesystem::rename(made, path, error);
        }
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << song_bytes() << text;
}

// What the real engine's song process reports once its run returned 0: how
// its input was read (what it wrote, the batch reads itself).
std::string check_report(const std::string& input)
{
    return "input=" + input + "\ninput_read_to=1.00\n";
}

// The vector sent after an analysis; nothing when a Stop comes first.
std::optional<std::vector<std::string>> sent_arguments(int control_fd)
{
    std::optional<cantora::jobs::ArgumentMessageReader> message;
    char byte = 0;
    while (::read(control_fd, &byte, 1) == 1) {
        if (message) {
            message->take(std::string_view(&byte, 1));
            if (message->complete())
                return message->arguments();
        } else if (byte == cantora::jobs::kArgumentsCommand) {
            message.emplace();
        } else if (byte == 's') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    std::string input, filter, output;
    int progress_fd = -1;
    const auto read_arguments = [&] {
        output = arguments.size() > 1 ? arguments.back() : "";
        filter.clear();
        for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument == "-i")
                input = arguments[i + 1];
            else if (argument == "-filter_complex")
                filter = arguments[i + 1];
            else if (argument == "-progress" && arguments[i + 1].rfind("pipe:", 0) == 0)
                progress_fd = std::atoi(arguments[i + 1].c_str() + 5);
        }
    };
    read_arguments();
    long long number = 0;
    const char* control_text = std::getenv("CANTORA_CONTROL_FD");
    const int control_fd = control_text ? std::atoi(control_text) : -1;

    std::string word;
    std::string which;
    {
        std::ifstream script(input + ".script");
        script >> word;
        if (word == "vocal")
            script >> which;
        else
            script >> number;
    }
    record("process " + input);
    if (const char* request = std::getenv("CANTORA_ANALYSE")) {
        record("analyse " + input);
        if (word == "crash")
            std::abort();
        if (word == "hold") {
            record("analysing " + input);
            char command = 0;
            while (::read(control_fd, &command, 1) == 1 && command != 's') {
            }
            log_line(16, "cannot analyse: stopped");
            return 2;
        }
        const std::string loudness =
            std::string(request).find("loudness:") != std::string::npos ? "loudness_gain=-2.50\nloudness_limit=0\n" : "";
        const std::string vocal = word == "hostile" ? std::string("first")
                                  : which.empty()   ? std::string("unknown")
                                                    : which;
        const std::string finding = word == "hostile"   ? kHostileText
                                    : vocal == "first"  ? "vocal: track 1"
                                    : vocal == "second" ? "vocal: track 2"
                                                        : "vocal: unknown, no track named";
        write_to(progress_fd, "vocal=" + vocal + "\nvocal_finding=" + finding
                                  + " (pr 9.9, incoh 0.99, s_energy 0.99, s_all 0.99)\n" + loudness
                                  + "analysed=1\nprogress=end\n");
        if (!std::getenv("CANTORA_OUTPUT_FD"))
            return 0;
        const std::optional<std::vector<std::string>> sent = sent_arguments(control_fd);
        if (!sent)
            return 0;
        arguments = *sent;
        read_arguments();
    }
    record("start " + input);
    if (!filter.empty())
        record("filter " + input + " " + filter);
    log_line(32, "Input #0 from '" + input + "'");

    if (word == "hold") {
        write_to(progress_fd, "out_time_ms=" + std::to_string(number ? number : 1000000) + "\nprogress=continue\n");
        record("holding " + input);
        for (;;) {
            pollfd ready{control_fd, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0)
                continue;
            char command = 0;
            if (::read(control_fd, &command, 1) <= 0 || command == 's')
                break;
            record(std::string(command == 'p' ? "paused " : "resumed ") + input);
        }
        write_file(output, "shorter");
        write_to(progress_fd, "out_time_ms=1000000\n" + check_report("unfinished") + "progress=end\n");
        record("stopped " + input);
        return 0;
    }
    if (word == "crash") {
        write_file(output, "half a");
        std::abort();
    }
    if (word == "silent") {
        write_file(output, "never finished");
        record("silent " + input);
        for (;;)
            ::pause();
    }
    if (word == "alive" || word == "crawl") {
        write_file(output, "never finished");
        record(word + " " + input);
        for (long long time = 0;; time += 100000) {
            write_to(progress_fd, word == "alive" ? std::string("alive=1\n")
                                                  : "out_time_ms=" + std::to_string(time) + "\nprogress=continue\n");
            ::usleep(100000);
        }
    }
    if (word == "nospace") {
        write_file(output, "a little");
        log_line(16, "Error writing trailer of " + output + ": No space left on device");
        return 28;
    }
    const std::string written = "written by " + input;
    if (word == "forge")
        std::ofstream(output, std::ios::binary) << "garbage, not a song";
    else
        write_file(output, written);
    if (word == "hostile") {
        write_to(2, "frame?\r" + kHostileText + "\n");
        log_line(16, kHostileText);
        return 1;
    }
    if (word == "fail") {
        log_line(16, "Conversion of " + input + " went wrong");
        return static_cast<int>(number);
    }
    write_to(progress_fd,
             "out_time_ms=2000000\n" + check_report(word == "short" ? "read-error" : "complete")
                 + "progress=end\n");
    return 0;
}
