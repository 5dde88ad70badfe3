#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "verify/verify.hpp"

int main(int argc, char** argv) {
    // The readers below log as they do in a run; none of it belongs in the
    // run logs or on the checker's console.
    diffzop::LogOptions quiet;
    quiet.console = false;
    diffzop::logFactory::configure(quiet);
    int status = diffzop::verify::EXIT_BAD_INPUT;
    try {
        status = diffzop::verify::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "diffzop-verify: error: " << e.what() << "\n";
    }
    diffzop::logFactory::shutdown();
    return status;
}
