// Owning a descriptor, and writing to one that may take less than it is
// given (a pipe, a signal arriving mid-write).
#pragma once

#include <unistd.h>

#include <optional>
#include <string_view>

namespace cantora::platform {

// Closes the descriptor it holds (-1: none) when it goes.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd = -1) : fd_(fd) {}
    ~OwnedDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Closes fd when it is one, and makes it -1.
void close_descriptor(int& fd);

// The open descriptor whose number the environment variable name holds
// (from the program that started this one); nothing when unset, not a
// number, or not open.
std::optional<int> descriptor_from_variable(const char* name);

// Writes every byte, again after EINTR; false when the descriptor refuses
// (the reader gone, the disk full).
bool write_all(int fd, std::string_view bytes);

}  // namespace cantora::platform
