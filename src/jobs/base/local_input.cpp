/*
 * Opens inputs for libavformat in two ways: by path, with the protocols cut down to plain files,
 * or from a descriptor that is already open. For a descriptor, the library's requests for bytes
 * arrive at static callbacks, which get the object back through the opaque pointer and share fd_
 * and position_. The byte reader has to outlive the format context that reads through it.
 */
#include "jobs/base/local_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cantora::jobs {

namespace {

constexpr int kBufferBytes = 64 * 1024;

// Whatever a demuxer asks to open besides its input is refused.
int refuse_to_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

int open_local_input(const std::string& path, engine::InputContextPtr& input)
{
    engine::Dictionary options;
    options.set("protocol_whitelist", "file");
    AVFormatContext* raw_context = nullptr;
    // On failure the library frees the context it allocated.
    const int code = avformat_open_input(&raw_context, path.c_str(), nullptr, options.out());
    // A failed open leaves raw_context null, so input is then empty, whatever it held before.
    input.reset(raw_context);
    return code;
}

void DescriptorInput::IoDeleter::operator()(AVIOContext* io) const
{
    // The library may have replaced the buffer since open, so the context's current one is freed;
    // avio_context_free leaves it alone.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

int DescriptorInput::read(void* opaque, std::uint8_t* buffer, int size)
{
    auto* self = static_cast<DescriptorInput*>(opaque);
    for (;;) {
        const ssize_t count = ::pread(self->fd_, buffer, static_cast<std::size_t>(size), self->position_);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return AVERROR(errno);
        // libavformat expects the end of the data as AVERROR_EOF, not as a count of 0.
        if (count == 0)
            return AVERROR_EOF;
        self->position_ += count;
        return static_cast<int>(count);
    }
}

std::int64_t DescriptorInput::seek(void* opaque, std::int64_t offset, int whence)
{
    auto* self = static_cast<DescriptorInput*>(opaque);
    struct stat status {};
    const bool sized = ::fstat(self->fd_, &status) == 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return sized ? static_cast<std::int64_t>(status.st_size) : AVERROR(errno);
    case SEEK_SET: break;
    case SEEK_CUR: offset += self->position_; break;
    case SEEK_END:
        if (!sized)
            return AVERROR(errno);
        offset += status.st_size;
        break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0)
        return AVERROR(EINVAL);
    // This may lie past the end of the file; the next pread then returns 0, which read reports as
    // the end.
    self->position_ = offset;
    return offset;
}

int DescriptorInput::open(int fd)
{
    // The old context goes before the byte reader it uses, so open can be called again on the same
    // object.
    context_.reset();
    io_.reset();
    fd_ = fd;
    position_ = 0;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (!buffer)
        return AVERROR(ENOMEM);
    io_.reset(avio_alloc_context(buffer, kBufferBytes, 0, this, &DescriptorInput::read, nullptr,
                                 &DescriptorInput::seek));
    if (!io_) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    AVFormatContext* raw_context = avformat_alloc_context();
    if (!raw_context)
        return AVERROR(ENOMEM);
    raw_context->pb = io_.get();
    // Tells the library that pb is the caller's, so closing the context leaves it open.
    raw_context->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_context->io_open = refuse_to_open;
    // On failure the library frees the context, never our byte reader.
    const int code = avformat_open_input(&raw_context, "", nullptr, nullptr);
    context_.reset(raw_context);
    return code;
}

}  // namespace cantora::jobs
