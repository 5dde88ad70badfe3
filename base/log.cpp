// Interim backend: console only. The file sinks replace it.
#include "base/log.hpp"

#include <cstdio>

namespace diffzop {

void Logger::write(LogLevel level, std::string text) {
    const char* name = level == LogLevel::info ? "INFO" : level == LogLevel::warning ? "WARNING" : "ERROR";
    std::fprintf(stdout, "%s,  %s\n", name, text.c_str());
    std::fflush(stdout);
}

GetLogger::GetLogger() = default;
Logger& GetLogger::get() {
    static Logger logger;
    return logger;
}

namespace logFactory {
Logger& get() {
    static GetLogger factory;
    return factory.get();
}
void shutdown() {}
}  // namespace logFactory

}  // namespace diffzop
