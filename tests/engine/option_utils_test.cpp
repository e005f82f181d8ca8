// The stream and file utilities: per-stream codec options, the overwrite
// check with its question, preset file lookup, rotation and file errors.
#include "engine/control/termination.h"
#include "engine/options/stream_file_utils.h"
#include "engine/state/engine_state.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/display.h>
}

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace cantora::engine {
namespace {

using test::LogCapture;
using test::TempDir;

// The contexts here are built by hand and never opened, so the output
// holder only frees them.
using FormatPtr = OutputContextPtr;

// A format name that libavformat does not know leaves `oc` null, so the returned holder is then
// empty.
FormatPtr output_context(const char* format)
{
    AVFormatContext* oc = nullptr;
    avformat_alloc_output_context2(&oc, nullptr, format, nullptr);
    return FormatPtr(oc);
}

// The stream belongs to `fmt` and is freed with it, so the raw pointer must not be used after the
// context's holder is gone. Only the type and codec id are filled in.
AVStream* add_stream(AVFormatContext* fmt, AVMediaType type, AVCodecID id)
{
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = type;
    st->codecpar->codec_id = id;
    return st;
}

Dictionary dict(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    Dictionary d;
    for (const auto& [k, v] : entries)
        d.set(k, v);
    return d;
}

// Flattens a dictionary to "key=value key=value" in its stored order, so one string comparison
// checks keys, values, order and the absence of extra entries. An empty dictionary gives "".
std::string entries(const Dictionary& d)
{
    std::string text;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back in moves on to the next one.
    while ((e = av_dict_get(d.get(), "", e, AV_DICT_IGNORE_SUFFIX)))
        text += std::string(text.empty() ? "" : " ") + e->key + "=" + e->value;
    return text;
}

// ---- codec options per stream ----------------------------------------------

TEST(CodecOptionsForStream, EachStreamGetsTheEntriesThatMatchIt)
{
    FormatPtr oc = output_context("dvd");
    ASSERT_TRUE(oc);
    AVStream* video = add_stream(oc.get(), AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO);
    AVStream* audio = add_stream(oc.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2);
    const AVCodec* mpeg2 = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    const AVCodec* mp2 = avcodec_find_encoder(AV_CODEC_ID_MP2);
    ASSERT_TRUE(mpeg2 && mp2);

    const Dictionary opts = dict({{"b:a", "320k"}, {"b:v", "6000k"}, {"vmaxrate", "9000k"}, {"g", "15"},
                                  {"intra_vlc", "1"}, {"no_such_option", "1"}});
    // Of the six entries only "b:a" survives for the audio stream, with its specifier stripped:
    // "b:v" names the other type, "vmaxrate" has the video prefix, and "g" and "intra_vlc" are not
    // options for this encoder.
    EXPECT_EQ(entries(codec_options_for_stream(opts, AV_CODEC_ID_MP2, oc.get(), audio, mp2)), "b=320k");
    // "intra_vlc" is a private option of the MPEG-2 encoder; "vmaxrate" is "v" + a codec option.
    EXPECT_EQ(entries(codec_options_for_stream(opts, AV_CODEC_ID_MPEG2VIDEO, oc.get(), video, mpeg2)),
              "b=6000k maxrate=9000k g=15 intra_vlc=1");
    // The codec looked up from the id when none is given.
    EXPECT_EQ(entries(codec_options_for_stream(opts, AV_CODEC_ID_MP2, oc.get(), audio, nullptr)), "b=320k");
    // No codec at all (stream copy): everything that matches the stream stays.
    EXPECT_EQ(entries(codec_options_for_stream(dict({{"b:a", "1"}, {"no_such_option", "2"}, {"b:v", "3"}}),
                                               AV_CODEC_ID_NONE, oc.get(), audio, nullptr)),
              "b=1 no_such_option=2");
}

TEST(CodecOptionsForStream, InvalidSpecifierEmptiesTheResult)
{
    FormatPtr oc = output_context("dvd");
    AVStream* audio = add_stream(oc.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2);
    LogCapture log;
    // The valid "b" is lost too: one bad specifier gives an empty dictionary, not a partial one.
    EXPECT_TRUE(codec_options_for_stream(dict({{"b", "1"}, {"g:x", "2"}}), AV_CODEC_ID_MP2, oc.get(), audio, nullptr)
                    .empty());
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid stream specifier: x.\n"));
}

TEST(CodecOptionsForStream, DecodingKeepsDecoderOptionsOnly)
{
    FormatPtr ic(avformat_alloc_context());
    // A context without streams gives an empty vector, even though there are options to
    // distribute.
    EXPECT_TRUE(probe_options_per_stream(ic.get(), dict({{"b", "1"}})).empty());

    // The order of these two calls fixes the indexes below: video is stream 0, audio is stream 1.
    add_stream(ic.get(), AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_MPEG2VIDEO);
    add_stream(ic.get(), AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_MP2);
    const std::vector<Dictionary> per_stream =
        probe_options_per_stream(ic.get(), dict({{"b", "1"}, {"err_detect:a", "crccheck"}, {"lowres:v", "1"}}));
    ASSERT_EQ(per_stream.size(), 2u);
    EXPECT_EQ(entries(per_stream[0]), "lowres=1");  // "b" is an encoding option
    EXPECT_EQ(entries(per_stream[1]), "err_detect=crccheck");
}

// ---- the overwrite check ---------------------------------------------------

// Standard input fed from a text for the life of the object.
class StdinFrom {
public:
    // Replaces descriptor 0 with the read end of a pipe that already holds the whole text. Nothing
    // reads until the write is finished, so the text has to fit in the pipe's buffer.
    explicit StdinFrom(const std::string& text)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // With the write end closed, a reader gets end of file after the text instead of blocking;
        // an empty text means end of file at once.
        close(fds[1]);
        // Keeps a second descriptor for the real standard input, since dup2 closes whatever
        // descriptor 0 held.
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        // The stdio buffer and the sticky end-of-file flag belong to `stdin`, not to the
        // descriptor, so leftovers from an earlier input would otherwise hide the new text.
        __fpurge(stdin);
        clearerr(stdin);
    }
    ~StdinFrom()
    {
        // Drops text that was buffered but not consumed, so that it cannot turn up as input once
        // the old descriptor is back.
        __fpurge(stdin);
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }

private:
    int saved_ = -1;
};

// The settings and signal handlers touched here are process-wide, so the fixture saves them before
// each test and puts them back afterwards. It also supplies an existing file with known content
// and a log capture that lasts the whole test.
class OverwriteCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = engine_settings();
        // With a null new action, sigaction only reports the current one.
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], nullptr, &actions_[i]);
        existing_ = dir_.file("existing.mpg");
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before a test looks at it.
        std::ofstream(existing_) << "song";
    }
    void TearDown() override
    {
        engine_settings() = saved_;
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &actions_[i], nullptr);
    }
    // Reads the file afresh on each call; anything other than "song" means that the check
    // truncated or rewrote it.
    std::string content() const
    {
        std::ifstream in(existing_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Index i here pairs with `actions_[i]` when saving and restoring.
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction actions_[3];
    EngineSettings saved_;
    TempDir dir_;
    std::string existing_;
    LogCapture log_;
};

TEST_F(OverwriteCheck, SettingsDecideWithoutAsking)
{
    struct Case {
        const char* what;
        int y, n, stdin_on;
        bool exists;
        bool allowed;
        // Serves as a printf format whose %s receives the file name. It stays null for "-y and -n"
        // because that message is expected on stderr, not in the log.
        const char* fatal;  // av_log message at fatal level, if any
    };
    const Case cases[] = {
        {"-y", 1, 0, 1, true, true, nullptr},
        {"-y without a file", 1, 0, 0, false, true, nullptr},
        {"-y and -n", 1, 1, 1, true, false, nullptr},
        {"absent file", 0, 0, 1, false, true, nullptr},
        {"absent file, -n", 0, 1, 1, false, true, nullptr},
        {"-n", 0, 1, 1, true, false, "File '%s' already exists. Exiting.\n"},
        {"no interaction", 0, 0, 0, true, false, "File '%s' already exists. Exiting.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is shared by all cases, so messages from the previous one must go first.
        log_.clear();
        engine_settings().y = c.y;
        engine_settings().n = c.n;
        engine_settings().stdin_interaction = c.stdin_on;
        const std::string name = c.exists ? existing_ : dir_.file("absent.mpg");
        StdinFrom answer("y\n");  // must never be read
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_output_overwrite(name.c_str()), c.allowed);
        const std::string err = testing::internal::GetCapturedStderr();
        // Comparing the whole of stderr also proves that no question was printed in the other
        // cases.
        EXPECT_EQ(err, c.y && c.n ? "Error, both -y and -n supplied. Exiting.\n" : "");
        if (c.fatal) {
            char expected[512];
            std::snprintf(expected, sizeof(expected), c.fatal, name.c_str());
            EXPECT_TRUE(log_.has(AV_LOG_FATAL, expected)) << log_.text();
        } else {
            EXPECT_EQ(log_.text(AV_LOG_ERROR), "");
        }
        // The check only decides: it must neither truncate the existing file nor create the absent
        // one.
        EXPECT_EQ(content(), "song");
        EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.mpg")));
    }
}

TEST_F(OverwriteCheck, OnlyLocalFilesAreLookedAt)
{
    engine_settings().y = 0;
    engine_settings().n = 1;
    // With `n` set, a refusal shows that the file was found, so the "file:" prefix was understood.
    // "pipe:1" names no local file and passes under the same settings.
    EXPECT_FALSE(check_output_overwrite(("file:" + existing_).c_str()));
    EXPECT_TRUE(check_output_overwrite("pipe:1"));
}

TEST_F(OverwriteCheck, TheQuestionOnStandardInput)
{
    engine_settings().y = 0;
    engine_settings().n = 0;
    engine_settings().stdin_interaction = 1;
    const std::string question = "File '" + existing_ + "' already exists. Overwrite ? [y/N] ";

    struct Case {
        const char* input;
        bool allowed;
    };
    // The first character decides, in either case: "Yes please" passes, while " y" fails because
    // the leading space is not skipped. An empty line and end of input both count as no.
    const Case cases[] = {{"y\n", true}, {"Yes please\n", true}, {"n\n", false}, {"\n", false}, {"", false},
                          {" y\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("answer '") + c.input + "'");
        log_.clear();
        // A refusal leaves the interrupt handling as it was.
        std::signal(SIGINT, SIG_IGN);
        StdinFrom answer(c.input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_output_overwrite(existing_.c_str()), c.allowed);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), question);
        // SIG_IGN acts as a marker: if it is still in place the handlers were left alone, and
        // after a yes the engine's own handler must have replaced it.
        struct sigaction now = {};
        sigaction(SIGINT, nullptr, &now);
        if (c.allowed) {
            EXPECT_EQ(now.sa_handler, &termination_signal_handler);
            EXPECT_EQ(log_.text(AV_LOG_ERROR), "");
        } else {
            EXPECT_EQ(now.sa_handler, SIG_IGN);
            EXPECT_TRUE(log_.has(AV_LOG_FATAL, "Not overwriting - exiting\n"));
        }
        EXPECT_EQ(content(), "song");
    }
}

TEST(AskYesNo, ReadsOneLine)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(tmpfile(), std::fclose);
    // The last line has no newline on purpose: an answer cut off by end of input still counts.
    std::fputs("yes\nno\nY", in.get());
    std::rewind(in.get());
    EXPECT_TRUE(ask_yes_no(in.get()));
    // Getting "no" here proves that the first call consumed all of "yes\n", not just its first
    // letter.
    EXPECT_FALSE(ask_yes_no(in.get()));
    EXPECT_TRUE(ask_yes_no(in.get()));
    EXPECT_FALSE(ask_yes_no(in.get()));  // end of input
}

// ---- preset files ----------------------------------------------------------

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    // A null value unsets the variable. Only the pointer to the name is kept, so the name must
    // outlive the object; the callers pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied because the pointer from getenv may not survive the setenv
        // below.
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    // Empty means the variable was not set, which is different from being set to "".
    std::optional<std::string> old_;
};

// Reads from the current position to the end and leaves closing to the caller. `c` is an int so
// that a 0xFF byte is not mistaken for EOF.
std::string read_all(std::FILE* f)
{
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    // An ofstream does not create missing directories, so they have to exist first.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(OpenPresetFile, SearchOrder)
{
    TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path data = dir.path() / "data";
    // Beside the executable, under presets: a name no one else uses.
    const std::filesystem::path exe_presets =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "presets";
    // The process id keeps test processes running at the same time from sharing a file in this
    // common directory.
    const std::string unique = "cantora-optfw-" + std::to_string(getpid());
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup()
        {
            // The error_code overloads do not throw on a failed removal, which matters inside a
            // destructor.
            std::error_code ec;
            std::filesystem::remove(p, ec);
            std::filesystem::remove(p.parent_path(), ec);  // only if now empty
        }
    } cleanup{exe_presets / (unique + ".preset")};
    // Written after `cleanup` exists, so the file is removed however the test ends. Each preset's
    // text names its place, which lets the checks tell which copy was opened.
    write_file(exe_presets / (unique + ".preset"), "exe");

    write_file(home / ".cantora" / "fast.preset", "home");
    write_file(home / ".cantora" / "libx-slow.preset", "home codec");
    write_file(home / ".cantora" / (unique + ".preset"), "home unique");
    write_file(data / "slow.preset", "data");
    write_file(data / "libx-slow.preset", "data codec");

    char path[kPresetPathSize];
    auto open = [&](const char* name, const char* codec) {
        // `path` is filled in by the call, so the result shows both the content and the location
        // reported for it. A null file gives "none".
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(open_preset_file(path, name, false, codec), std::fclose);
        return f ? read_all(f.get()) + " @ " + path : std::string("none");
    };

    {
        ScopedEnv no_data("CANTORA_DATADIR", nullptr);
        ScopedEnv h("HOME", home.c_str());
        EXPECT_EQ(open("fast", nullptr), "home @ " + (home / ".cantora" / "fast.preset").string());
        // The home directory has no plain slow.preset, so the search falls back to codec name,
        // dash, preset name: "libx-slow.preset".
        EXPECT_EQ(open("slow", "libx"), "home codec @ " + (home / ".cantora" / "libx-slow.preset").string());
        EXPECT_EQ(open("slow", nullptr), "none");  // the codec form needs a codec name
        EXPECT_EQ(open(unique.c_str(), nullptr), "home unique @ " + (home / ".cantora" / (unique + ".preset")).string());
        // Removing the home copy lets the same name fall through to the one beside the executable,
        // which shows that home is searched first.
        std::filesystem::remove(home / ".cantora" / (unique + ".preset"));
        EXPECT_EQ(open(unique.c_str(), nullptr), "exe @ " + (exe_presets / (unique + ".preset")).string());
    }
    {
        ScopedEnv d("CANTORA_DATADIR", data.c_str());
        ScopedEnv no_home("HOME", nullptr);
        EXPECT_EQ(open("slow", "libx"), "data @ " + (data / "slow.preset").string());  // name before codec form
        // fast.preset exists only under home, which is out of reach while HOME is unset.
        EXPECT_EQ(open("fast", nullptr), "none");
    }
    {
        const std::string file = (data / "slow.preset").string();
        // With true the name is taken as a path as it stands: no directory search and no added
        // suffix, although a codec name is given.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(open_preset_file(path, file.c_str(), true, "libx"),
                                                         std::fclose);
        ASSERT_TRUE(f);
        EXPECT_EQ(read_all(f.get()), "data");
        EXPECT_EQ(std::string(path), file);
    }
    {
        // A path that does not fit the buffer is not cut down to some other file.
        const std::string longname(kPresetPathSize, 'a');
        // The name has kPresetPathSize characters, so with its terminator it is one byte too long.
        EXPECT_EQ(open_preset_file(path, longname.c_str(), true, nullptr), nullptr);
    }
}

// ---- rotation and file errors ----------------------------------------------

TEST(StreamRotation, TagThenDisplayMatrix)
{
    struct Case {
        const char* tag;     // null: none
        double matrix;       // the matrix's (counterclockwise) rotation; NAN: none
        double expected;
        bool odd;
    };
    // Angles are brought near the 0 to 360 range: 450 becomes 90, -90 becomes 270. A matrix angle
    // is negated first, so -90 gives 90. A tag of "0" still lets the matrix decide, and a tag with
    // trailing text such as "90abc" counts as 0. Only 45, far from any quarter turn, draws the
    // warning.
    const Case cases[] = {
        {nullptr, NAN, 0, false},
        {"90", NAN, 90, false},
        {"-90", NAN, 270, false},
        {"450", NAN, 90, false},
        {"359.5", NAN, -0.5, false},  // within tolerance of 0
        {"45", NAN, 45, true},
        {"90abc", NAN, 0, false},
        {nullptr, -90, 90, false},
        {"0", -90, 90, false},
        {"180", -90, 180, false},  // the tag wins
        {nullptr, 90, 270, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag ? c.tag : "(no tag)") + " / " + std::to_string(c.matrix));
        FormatPtr fmt(avformat_alloc_context());
        AVStream* st = avformat_new_stream(fmt.get(), nullptr);
        if (c.tag)
            av_dict_set(&st->metadata, "rotate", c.tag, 0);
        // NAN compares unequal even to itself, so the "none" marker needs isnan.
        if (!std::isnan(c.matrix)) {
            auto* m = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            ASSERT_TRUE(m);
            av_display_rotation_set(m, -c.matrix);  // this one counts clockwise
            // Reading the angle back confirms the sign convention before the function under test
            // relies on it.
            ASSERT_NEAR(av_display_rotation_get(m), c.matrix, 1e-6);
        }
        // A fresh capture for each case keeps the warning for 45 from counting in later ones.
        LogCapture log;
        EXPECT_NEAR(stream_rotation_degrees(st), c.expected, 1e-9);
        EXPECT_EQ(log.has(AV_LOG_WARNING, "Odd rotation angle\n"), c.odd);
    }
}

TEST(LogFileError, LibraryTextOrSystemText)
{
    LogCapture log;
    log_file_error("song.mpg", AVERROR(ENOENT));
    log_file_error("song.mpg", AVERROR_INVALIDDATA);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "song.mpg: No such file or directory\n"));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "song.mpg: Invalid data found when processing input\n"));
    // The code is negated back to 123456 for the system lookup, and glibc words an unknown number
    // as "Unknown error" plus that number.
    log_file_error("song.mpg", -123456);  // no library text: the system's
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "song.mpg: Unknown error 123456\n")) << log.text();
}

}  // namespace
}  // namespace cantora::engine
