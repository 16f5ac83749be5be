// Filling closed standard descriptors with /dev/null.
#include "app/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace flowscribe::app {

void keep_standard_streams_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        // open() takes the lowest free descriptor: `fd` itself, as every lower one is taken.
        if (open("/dev/null", O_RDWR) < 0) {
            return;
        }
    }
}

}  // namespace flowscribe::app
