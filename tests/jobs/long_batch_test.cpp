// An overnight batch in miniature: 200 short songs through cantora-batch's
// converting path in one process. Every output must be a valid disc stream,
// and what the process holds (open files, live heap, resident memory) must
// stay flat from the 20th song to the last: a leak of a descriptor or a few
// kilobytes per song would add up over a real night.
#include "batch_harness.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include "cli/batch_conversion.h"
#include "jobs/base/cpu_count.h"
#include "jobs/base/narrow_text.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace cantora::test {
namespace {

namespace fs = std::filesystem;

constexpr int kSongs = 200;
constexpr int kFirstMeasured = 20;

int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1;  // the iterator's own
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Bytes the program has allocated and not freed (under AddressSanitizer its
// quarantine of freed blocks is not counted, unlike in the resident size).
long long live_heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    // From the sanitizer's allocator interface (GCC ships no header for it).
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

struct Sample {
    int descriptors;
    long resident;
    long long heap;
};

// Standard output of the batch: samples the process each time a song's
// result line is printed, which happens on the worker right after the song's
// engine run has returned.
class SamplingOutput final : public std::streambuf {
public:
    std::vector<Sample> samples;
    std::string text;

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return 0;
        std::lock_guard lock(mutex_);
        text.push_back(static_cast<char>(c));
        if (c == '\n') {
            const std::size_t start = text.rfind('\n', text.size() - 2);
            const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
            if (line.rfind("[", 0) == 0 && (line.find(": converted") != std::string::npos
                                            || line.find(": failed") != std::string::npos))
                samples.push_back({open_descriptors(), resident_kib(), live_heap_bytes()});
        }
        return c;
    }

private:
    std::mutex mutex_;
};

// Four kinds of short song, as a KTV library mixes them: two-track MPEG-2
// DVD rips (PAL and NTSC), a one-track MPEG-1 VCD rip, a three-track VOB.
std::vector<mksample::SampleSpec> song_kinds()
{
    std::vector<mksample::SampleSpec> kinds;
    mksample::SampleSpec dvd = pal_dvd_song();
    dvd.videos[0].width = 352;
    dvd.videos[0].height = 288;
    kinds.push_back(dvd);
    mksample::SampleSpec ntsc = dvd;
    ntsc.videos[0].height = 240;
    ntsc.videos[0].frame_rate = {30000, 1001};
    ntsc.videos[0].sample_aspect = {10, 11};
    kinds.push_back(ntsc);
    kinds.push_back(mpeg1_vcd_song());
    mksample::SampleSpec vob = dvd;
    vob.format = "vob";
    vob.audio.push_back(vob.audio.back());
    kinds.push_back(vob);
    for (auto& kind : kinds)
        kind.duration_seconds = 1.0;
    return kinds;
}

TEST(LongBatch, TwoHundredSongsConvertWithFlatDescriptorsAndMemory)
{
    TempDir dir;
    fs::create_directories(dir.file("songs"));
    fs::create_directories(dir.file("out"));
    const std::vector<mksample::SampleSpec> kinds = song_kinds();
    for (std::size_t k = 0; k < kinds.size(); ++k)
        ASSERT_TRUE(write_song(kinds[k], dir.file("kind" + std::to_string(k) + ".mpg")));

    jobs::BatchOptions options;
    options.mode = jobs::BatchMode::Convert;
    options.settings.output_folder = jobs::from_narrow(dir.file("out") + "/");  // PAL, VCD, 4:3, track 1 left
    for (int i = 1; i <= kSongs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "songs/song%03d.mpg", i);
        fs::copy_file(dir.file("kind" + std::to_string(i % kinds.size()) + ".mpg"), dir.file(name));
        options.files.push_back(dir.file(name));
    }

    const int descriptors_before = open_descriptors();
    SamplingOutput sampling;
    std::ostream out(&sampling);
    std::ostringstream err;
    const int status = jobs::run_batch_conversion(options, out, err, jobs::BatchConsole{});
    SCOPED_TRACE("error stream:\n" + err.str());

    ASSERT_EQ(status, jobs::BATCH_EXIT_OK) << sampling.text.substr(sampling.text.size() > 4000 ? sampling.text.size() - 4000 : 0);
    EXPECT_NE(sampling.text.find("Converted 200 of 200 songs"), std::string::npos);
    ASSERT_EQ(sampling.samples.size(), static_cast<std::size_t>(kSongs));

    const Sample& first = sampling.samples[kFirstMeasured - 1];
    const Sample& last = sampling.samples.back();
    for (const auto& [name, at] : {std::pair{"song20", first}, std::pair{"song200", last}}) {
        RecordProperty(std::string(name) + "_descriptors", at.descriptors);
        RecordProperty(std::string(name) + "_heap_bytes", std::to_string(at.heap));
        RecordProperty(std::string(name) + "_resident_kib", std::to_string(at.resident));
    }
    EXPECT_LE(last.descriptors, first.descriptors) << "descriptors leak: " << first.descriptors << " after song "
                                                   << kFirstMeasured << ", " << last.descriptors << " at the end";
    // Besides the sockets of the readers, which serve the program to its end:
    // one per CPU and the checker.
    const int readers = jobs::usable_cpu_count() + 1;
    EXPECT_LE(open_descriptors(), descriptors_before + 1 + readers) << "the batch left files open";
    // Each task keeps its run's log (a few KiB) for the user to read; a
    // leaked frame or packet buffer per song would be far more.
    const long long per_song = (last.heap - first.heap) / (kSongs - kFirstMeasured);
    EXPECT_LT(per_song, 16LL << 10) << "live heap grew from " << first.heap << " to " << last.heap << " bytes";
    EXPECT_LT(last.resident - first.resident, 64L << 10)
        << "resident memory grew from " << first.resident << " to " << last.resident << " KiB";

    for (int i = 1; i <= kSongs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "out/song%03d.mpg", i);
        EXPECT_TRUE(valid_disc_output(dir.file(name), 20)) << name;
    }
}

}  // namespace
}  // namespace cantora::test
