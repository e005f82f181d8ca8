// Opening a file as the media library's input, as a local file only: a
// crafted input (a playlist, say) must not make a reader reach the network or
// another protocol. Shared by the probe, the analysis and the read-back.
#pragma once

#include "engine/ffmpeg_ptr.h"

#include <cstdint>
#include <string>

namespace cantora::jobs {

// The library's code on failure; input holds the opened context otherwise.
int open_local_input(const std::string& path, engine::InputContextPtr& input);

// A file read through a descriptor this process was handed, for a process
// that may open no path: the library reads it with pread, so the
// descriptor's offset is never moved, and opens nothing else (a playlist's
// other files, say).
class DescriptorInput {
public:
    DescriptorInput() = default;
    DescriptorInput(const DescriptorInput&) = delete;
    DescriptorInput& operator=(const DescriptorInput&) = delete;

    // The library's code on failure. fd stays the caller's, and open while
    // this is in use.
    int open(int fd);
    AVFormatContext* get() const { return context_.get(); }
    AVFormatContext* operator->() const { return context_.get(); }

private:
    struct IoDeleter {
        void operator()(AVIOContext* io) const;
    };

    int fd_ = -1;
    std::int64_t position_ = 0;
    // Declared first, so it goes after the context that reads through it.
    std::unique_ptr<AVIOContext, IoDeleter> io_;
    engine::InputContextPtr context_;

    static int read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
};

}  // namespace cantora::jobs
