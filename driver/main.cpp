/*
 * Logs one line, shuts the logger down and returns 0.
 */
#include "base/log.hpp"

int main() {
    diffzop::logFactory::get().info("diffzop");
    diffzop::logFactory::shutdown();
    return 0;
}
