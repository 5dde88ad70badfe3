/*
 * Reads a text file that may be missing and appends text to one, both through the shared file
 * module.
 */
#include "archive/files.hpp"

#include <fcntl.h>

#include <filesystem>

#include "base/file_io.hpp"

namespace diffzop {

std::optional<std::string> read_text_if_present(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    Bytes b = file_io::read_file(path);
    return std::string(b.begin(), b.end());
}

// O_APPEND puts each write at the current end, so lines from repeated calls keep their order.
void append_text(const std::string& path, const std::string& text) {
    file_io::Fd fd = file_io::open_fd(path, O_WRONLY | O_CREAT | O_APPEND, 0666, "cannot open for appending");
    file_io::write_all(fd.get(), ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), path);
    fd.close(path);
}

}  // namespace diffzop
