#include "run/cli.hpp"

#include <charconv>
#include <exception>

#include <CLI/CLI.hpp>

namespace diffzop {

namespace {
constexpr std::string_view kDescription = "generate a BSDIFF4-format PATCH from SRC to DST and write it to PATCH";

std::string prog_name(int argc, const char* const* argv) {
    // argv may be empty or hold a null first entry; the fixed name then stands in.
    std::string p = argc > 0 && argv[0] ? argv[0] : "diffzop";
    // For "/usr/bin/diffzop" the last slash is at 8, and the text from 9 on is "diffzop".
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}
}  // namespace

std::string usage_text(std::string_view prog) { return "usage: " + std::string(prog) + " [options] SRC DST PATCH\n"; }

std::string help_text(std::string_view prog) {
    const std::string p(prog);
    return usage_text(prog) + "\n" + std::string(kDescription) +
           "\n\n"
           "options:\n"
           "  -h, --help     show this help message and exit\n"
           "  -v, --verbose  accepted for compatibility; has no effect\n"
           "  --version      show the program's version and exit\n"
           "  --exit-code    exit 0 for OK, 1 for any other result, 2 for a usage error\n"
           "                 (without it the exit status is 0 once TASK_ID is read)\n"
           "  --result FILE  write the result as one JSON object to FILE: code, form of\n"
           "                 each zone, sizes, SHA-256 of PATCH, write units, seconds\n"
           "\n"
           "arguments, all four required: SRC DST PATCH TASK_ID\n"
           "  SRC      the image or archive the device runs now\n"
           "  DST      the image or archive the device is to run\n"
           "  PATCH    the patch file to write; it is empty unless the run made its patch\n"
           "           (two archives give update_incr.tar.xz in the working folder)\n"
           "  TASK_ID  0 or less: SRC and DST are local files\n"
           "           1: they are URLs, downloaded into PATCH's folder, removed at the end\n"
           "           2 or more: as 1, and progress and the result are posted to the task\n"
           "           service (DIFFZOP_TASK_HOST, default 127.0.0.1:9449)\n"
           "\n"
           "Each image ends in a 64-byte trailer (format_up_bin writes one) that gives\n"
           "the device's flash size, write buffer, erase block and zones; the target's\n"
           "trailer also chooses the patch form. Two images without a trailer get a\n"
           "double-zone patch.\n"
           "The outcome is the last line on standard error and in ~/logs/info.log;\n"
           "failures are in ~/logs/error.log, warnings in ~/logs/warn.log.\n"
           "Example: " + p + " --exit-code old.bin new.bin patch.bin 0\n"
           "See diffzop(1) for the result file, the patch forms and the settings.\n";
}

std::string arguments_line(std::string_view prog) {
    return std::string(prog) + ": the four arguments are SRC DST PATCH TASK_ID, in this order (see " +
           std::string(prog) + " --help)\n";
}

std::string version_text() { return std::string("diffzop ") + DIFFZOP_VERSION + "\n"; }

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine cl;
    const std::string prog = prog_name(argc, argv);
    CLI::App app{std::string(kDescription), prog};
    // Our own help flag, so the help text has the layout above.
    app.set_help_flag();
    bool help = false;
    app.add_flag("-h,--help", help);
    app.add_flag("-v,--verbose", cl.verbose);
    bool version = false;
    app.add_flag("--version", version);
    app.add_flag("--exit-code", cl.exit_code);
    app.add_option("--result", cl.result_path);
    app.add_option("args", cl.positional);
    app.allow_extras();
    // "--" ends the options: what follows is positional even when it starts
    // with "-" (a negative TASK_ID, a file named "-v").
    int options_end = argc;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && std::string_view(argv[i]) == "--") {
            options_end = i;
            break;
        }
    }
    try {
        app.parse(options_end, argv);
    } catch (const CLI::ParseError& e) {
        err << usage_text(prog) << "\n" << prog << ": error: " << e.what() << "\n";
        cl.exit_status = 2;
        return cl;
    }
    if (help) {
        out << help_text(prog);
        cl.exit_status = 0;
        return cl;
    }
    if (version) {
        out << version_text();
        cl.exit_status = 0;
        return cl;
    }
    for (const auto& extra : app.remaining()) {
        if (!extra.empty() && extra[0] == '-') {
            err << usage_text(prog) << "\n" << prog << ": error: no such option: " << extra << "\n";
            cl.exit_status = 2;
            return cl;
        }
        cl.positional.push_back(extra);
    }
    for (int i = options_end + 1; i < argc; ++i) cl.positional.push_back(argv[i] ? argv[i] : "");
    cl.proceed = true;
    return cl;
}

std::optional<std::int64_t> parse_task_id(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool neg = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // Just one sign is taken; a second sign or a blank after it fails the digit check below.
        neg = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed as unsigned so that the most negative value fits too.
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), mag);
    // Digits alone can still exceed 64 bits: 99999999999999999999 sets ec and gives no value.
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(INT64_MAX);
    if (!neg && mag > max_pos) return std::nullopt;
    // The negative range reaches one further: 9223372036854775808 is valid only with a minus.
    if (neg && mag > max_pos + 1) return std::nullopt;
    // INT64_MIN is answered directly, as its magnitude has no positive int64_t to negate.
    if (neg) return mag == max_pos + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    return static_cast<std::int64_t>(mag);
}

}  // namespace diffzop
