// The command line of diffzop: [-v] [--exit-code] [--result FILE] SRC DST PATCH TASK_ID.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace diffzop {

struct CommandLine {
    // False when the run ends here (help or version shown, or an option
    // error); the process then ends with exit_status.
    bool proceed = false;
    int exit_status = 0;
    bool verbose = false;  // accepted; changes nothing
    // --exit-code: the exit status follows the outcome (0 OK, 1 any other code).
    bool exit_code = false;
    // --result FILE: the run's result as one JSON object; empty when not asked.
    std::string result_path;
    std::vector<std::string> positional;
};

// Help and version go to out, option errors (with the usage text) to err.
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

std::string usage_text(std::string_view prog);
std::string help_text(std::string_view prog);
// The line after a wrong number of arguments, naming the four.
std::string arguments_line(std::string_view prog);
// "diffzop 1.0.0": the program's name and the project version.
std::string version_text();

// A signed decimal integer with blanks around it and leading zeros allowed;
// no value for anything else, a value outside 64 bits included.
std::optional<std::int64_t> parse_task_id(std::string_view text);

}  // namespace diffzop
