// format_up_bin: stamps a raw image with the 64-byte "vexa" trailer that
// diffzop reads, so that the image route can patch it.
//
//   format_up_bin [options] IN OUT flash_size buf_size part_num block_size
//
// OUT receives IN followed by the trailer; every field is big-endian and every
// word no option sets is 0. An IN that ends in a trailer already is refused
// unless --replace-trailer asks for its trailer to be replaced, and so are a
// buf_size or block_size of 0, except under FORMAT_UP_BIN_STAMP_ALWAYS=1:
// diffzop's archive route sets it, since the route relies on OUT being IN and
// a trailer whatever IN ends in, and judges the values itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/console.hpp"
#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/file_io.hpp"
#include "base/pytext.hpp"
#include "base/settings.hpp"
#include "format/trailer.hpp"
#include "format/trailer_stamp.hpp"

namespace {

using diffzop::Bytes;
using diffzop::parse_stamp_word;

const char* const USAGE =
    "usage: format_up_bin [options] IN OUT flash_size buf_size part_num block_size\n"
    "\n"
    "Writes IN followed by a 64-byte image trailer (magic \"vexa\") to OUT.\n"
    "Numbers are decimal or 0x-prefixed hexadecimal, at most 0xFFFFFFFF;\n"
    "buf_size and block_size are at least 1.\n"
    "\n"
    "options:\n"
    "  -h, --help        show this help and end\n"
    "  --version         show the version and end\n"
    "  --replace-trailer IN ends in a trailer already: replace it instead of\n"
    "                    refusing IN\n"
    "  --ability N       ability word (offset 12), e.g. 0x0804\n"
    "  --up-bin-crc N    test parameter word (offset 32)\n"
    "  --attr0 N         attribute word 0 (offset 36)\n"
    "  --attr1 N         attribute word 1 (offset 40): length of part A\n"
    "  --attr2 N         attribute word 2 (offset 44): check-byte geometry\n"
    "  --attr3 N         attribute word 3 (offset 48): application start\n"
    "\n"
    "FORMAT_UP_BIN_STAMP_ALWAYS=1 (set by diffzop's archive route) stamps IN\n"
    "whatever it ends in and whatever buf_size and block_size are.\n";

// Arguments may come from an archive's ota_cfg: control characters in them
// are shown escaped, as the logs show them.
int fail(const std::string& msg) {
    std::cerr << "format_up_bin: error: " << diffzop::escape_controls(msg) << "\n" << USAGE;
    return 2;
}

// True when data ends in a 64-byte trailer of one of the known magics.
bool ends_in_trailer(const Bytes& data) {
    if (data.size() < diffzop::TRAILER_SIZE) return false;
    const std::uint32_t m = diffzop::load_be32(data, data.size() - diffzop::TRAILER_SIZE);
    return m == diffzop::MAGIC_VEXA || m == diffzop::MAGIC_VEXB || m == diffzop::MAGIC_VEXC;
}

struct Args {
    std::vector<std::string> positional;
    // Optional words by trailer offset.
    std::vector<std::pair<std::size_t, std::uint32_t>> extra;
    bool replace_trailer = false;
};

// Reads the command line; a status when the run ends with it (help,
// version, a bad option).
std::optional<int> read_args(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            diffzop::console::out() << USAGE;
            return 0;
        }
        if (a == "--version") {
            diffzop::console::out() << "format_up_bin " << DIFFZOP_VERSION << "\n";
            return 0;
        }
        if (a == "--replace-trailer") {
            args.replace_trailer = true;
            continue;
        }
        std::size_t off = 0;
        if (a == "--ability") off = diffzop::trailer_off::ability;
        else if (a == "--up-bin-crc") off = diffzop::trailer_off::up_bin_crc;
        else if (a == "--attr0") off = diffzop::trailer_off::attr0;
        else if (a == "--attr1") off = diffzop::trailer_off::attr1;
        else if (a == "--attr2") off = diffzop::trailer_off::attr2;
        else if (a == "--attr3") off = diffzop::trailer_off::attr3;
        else if (a.size() > 1 && a[0] == '-') return fail("unknown option " + a);
        if (off != 0) {
            std::uint32_t v = 0;
            if (i + 1 >= argc || !parse_stamp_word(argv[i + 1], v)) return fail(a + " needs a number");
            args.extra.emplace_back(off, v);
            ++i;
            continue;
        }
        args.positional.push_back(a);
    }
    if (args.positional.size() != 6) return fail("IN OUT flash_size buf_size part_num block_size are required");
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (const std::optional<int> done = read_args(argc, argv, args)) return *done;
    const std::vector<std::string>& positional = args.positional;

    const char* names[] = {"flash_size", "buf_size", "part_num", "block_size"};
    diffzop::StampWords words;
    std::uint32_t* slots[] = {&words.flash_size, &words.buf_size, &words.part_num, &words.block_size};
    for (int k = 0; k < 4; ++k) {
        if (!parse_stamp_word(positional[2 + k], *slots[k]))
            return fail(std::string(names[k]) + " is no number: " + positional[2 + k]);
    }
    const diffzop::Settings settings = diffzop::Settings::from_environment();
    const bool stamp_always = settings.text("FORMAT_UP_BIN_STAMP_ALWAYS") == "1";
    if (words.buf_size == 0 && !stamp_always) return fail("buf_size is 0: give the device's write buffer size, at least 1");
    if (words.block_size == 0 && !stamp_always) return fail("block_size is 0: give the device's erase block size, at least 1");
    words.extra = args.extra;

    Bytes data;
    try {
        data = diffzop::file_io::read_file(positional[0]);
    } catch (const diffzop::Error& e) {
        if (e.kind() != diffzop::ErrKind::os) throw;
        return fail(e.what());
    }
    if (ends_in_trailer(data) && !stamp_always) {
        if (!args.replace_trailer) {
            return fail(positional[0] + " ends in an image trailer already: give the raw image, or --replace-trailer "
                        "to replace that trailer");
        }
        data.resize(data.size() - diffzop::TRAILER_SIZE);
    }
    data = diffzop::stamp_image(data, words);
    // Written beside OUT and renamed, so a failed write leaves no partial OUT.
    try {
        diffzop::file_io::write_file(positional[1], data);
    } catch (const diffzop::Error& e) {
        if (e.kind() != diffzop::ErrKind::os) throw;
        return fail(e.what());
    }
    return 0;
}
