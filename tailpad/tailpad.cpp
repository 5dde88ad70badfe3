// tailpad: appends 32 zero bytes to an application image whose size is a
// multiple of 4096 or lies in the last 31 bytes before a 4096-byte boundary,
// so that the image never ends within 32 bytes of a block boundary.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace {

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
    std::FILE* rd = std::fopen(path, "rb");
    if (!rd) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    std::fclose(rd);

    std::int32_t size = get_file_size(path);
    std::uint32_t r = static_cast<std::uint32_t>(size) & 0xFFFu;
    if (r >= 1 && r <= 4064) return 0;

    std::printf("to do extern ,size %d\r\n", static_cast<int>(size));
    std::fflush(stdout);
    std::FILE* ap = std::fopen(path, "ab");
    if (!ap) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    static const unsigned char zeros[32] = {};
    bool ok = std::fwrite(zeros, 1, sizeof zeros, ap) == sizeof zeros;
    ok = (std::fclose(ap) == 0) && ok;
    if (!ok) {
        std::printf("Can't open file %s.\n", path);
        return -1;
    }
    std::printf("new size %d\r\n", static_cast<int>(get_file_size(path)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return first_extern_wifi_img(argc, argv); }
