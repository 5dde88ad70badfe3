#include <exception>
#include <iostream>

#include "base/interrupt.hpp"
#include "base/log.hpp"
#include "run/run_flow.hpp"

int main(int argc, char** argv) {
    // First of all, so that a signal during the start (the logger's set-up
    // waits for a lock and touches the disk) ends the run through its closing
    // steps instead of killing it.
    diffzop::install_interrupt_handlers();
    int status = 0;
    try {
        status = diffzop::run_diffzop(argc, argv);
    } catch (const std::exception& e) {
        // Only a failure before the task id is read, or of the logger itself.
        std::cerr << "diffzop: " << e.what() << "\n";
        status = 1;
    } catch (...) {
        std::cerr << "diffzop: unknown failure\n";
        status = 1;
    }
    // Every queued record reaches its file before the process ends.
    diffzop::logFactory::shutdown();
    return status;
}
