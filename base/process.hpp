// Running an outside program without a shell, and the folder of the running
// program, where its companion folders (vendor tools) live.
#pragma once

#include <string>
#include <vector>

namespace diffzop {

struct ProcessResult {
    bool started = false;  // false: the program could not be started (see error)
    int status = -1;       // exit status, or 128 + signal number
    std::string error;     // why it could not be started
};

// Starts program (a path, not looked up in PATH) with args as argv[1..] and
// workdir as the child's working folder, and waits for it to end. The
// caller's own working folder is never changed. After SIGINT/SIGTERM the child
// is asked to end too, and Interrupted is raised once it has.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir);

// The folder of the running executable (/proc/self/exe), without a trailing '/'.
std::string program_folder();
// Tests run routes from their own executable; they point this at the built
// program's folder. An empty text restores the real folder.
void set_program_folder(const std::string& folder);

}  // namespace diffzop
