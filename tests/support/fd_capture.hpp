// Test helper: what a process writes to one of its descriptors, caught in a temporary file.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace flowscribe::test_support {

// Sends what is written to `target` (1 or 2) into an unlinked temporary file until `finish`.
class FdCapture {
public:
    explicit FdCapture(int target) : fd(target), saved(dup(target)) {
        std::string path = testing::TempDir() + "capture_XXXXXX";
        file = mkstemp(path.data());
        EXPECT_GE(file, 0);
        unlink(path.c_str());
        std::fflush(nullptr);
        dup2(file, fd);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    FdCapture(FdCapture&&) = delete;
    FdCapture& operator=(FdCapture&&) = delete;
    ~FdCapture() {
        restore();
        close(file);
    }

    // Restores the descriptor and returns everything written to it.
    std::string finish() {
        restore();
        std::string text;
        std::array<char, 4096> chunk{};
        off_t offset = 0;
        ssize_t n = 0;
        while ((n = pread(file, chunk.data(), chunk.size(), offset)) > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }

private:
    void restore() {
        if (saved >= 0) {
            std::fflush(nullptr);
            dup2(saved, fd);
            close(saved);
            saved = -1;
        }
    }

    int fd;
    int saved;
    int file = -1;
};

}  // namespace flowscribe::test_support
