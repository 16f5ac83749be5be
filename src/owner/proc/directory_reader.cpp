// Directory entries handed out one by one from batches of getdents64 records; one system call
// reads hundreds of entries.
#include "owner/proc/directory_reader.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>

namespace flowscribe::owner {

const char* next_entry(DirectoryReader& reader) {
    if (reader.offset >= reader.filled) {
        const ssize_t count = getdents64(reader.fd, reader.batch.data(), reader.batch.size());
        if (count <= 0) {
            return nullptr;
        }
        reader.filled = static_cast<std::size_t>(count);
        reader.offset = 0;
    }
    const char* record = reader.batch.data() + reader.offset;
    std::uint16_t record_length = 0;
    std::memcpy(&record_length, record + offsetof(dirent64, d_reclen), sizeof record_length);
    reader.offset = record_length == 0 ? reader.filled : reader.offset + record_length;
    return record + offsetof(dirent64, d_name);
}

}  // namespace flowscribe::owner
