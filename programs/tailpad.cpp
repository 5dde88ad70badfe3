// tailpad: appends 32 zero bytes to an application image whose size is a
// multiple of 4096 or lies in the last 31 bytes before a 4096-byte boundary,
// so that the image never ends within 32 bytes of a block boundary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Opens path only when it is a regular file; -1 otherwise. O_NONBLOCK keeps
// the open of a FIFO from waiting for a writer; a FIFO, a device or a folder
// is then refused, as it holds no image.
int open_regular(const char* path, int flags) {
    int fd;
    while ((fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The size as a signed 32-bit number; 0 when it cannot be taken.
std::int32_t get_file_size(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(st.st_size));
}

int first_extern_wifi_img(int argc, char** argv) {
    if (argc != 2) {
        std::printf("Usage: tailpad  app.bin \n");
        return -1;
    }
    const char* path = argv[1];
    int rd = open_regular(path, O_RDONLY);
    if (rd < 0) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    ::close(rd);

    std::int32_t size = get_file_size(path);
    std::uint32_t r = static_cast<std::uint32_t>(size) & 0xFFFu;
    if (r >= 1 && r <= 4064) return 0;

    std::printf("to do extern ,size %d\r\n", static_cast<int>(size));
    std::fflush(stdout);
    int ap = open_regular(path, O_WRONLY | O_APPEND);
    if (ap < 0) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    static const unsigned char zeros[32] = {};
    bool ok = write_all(ap, zeros, sizeof zeros);
    ok = (::close(ap) == 0) && ok;
    if (!ok) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    std::printf("new size %d\r\n", static_cast<int>(get_file_size(path)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The one option: an image named "--version" is still reached as ./--version.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tailpad %s\n", DIFFZOP_VERSION);
        return 0;
    }
    return first_extern_wifi_img(argc, argv);
}
