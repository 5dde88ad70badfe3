// Standard output of the process, written in one place: the console lines of
// the log records and the diagnostic lines the routes and programs print,
// in the order they are written. A test takes it over to read both.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace diffzop::console {

// Where diagnostic lines go: standard output, or the capture in force. It
// shares one buffer with the log records, so their order holds, and "\n"
// leaves the line buffered where std::endl or flush() sends it out.
std::ostream& out();

// Sends out what out() holds (before a child process writes to the same
// standard output, say).
void flush();

// One finished log record, sent out at once, as a terminal wants it.
void write_record(std::string_view text);

// While one is alive, everything written to the console lands in it instead
// of standard output. One at a time, for the thread that made it.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // What was written so far.
    std::string text() const { return buffer_.str(); }

private:
    friend std::ostream& out();
    friend void write_record(std::string_view text);
    std::ostringstream buffer_;
    Capture* outer_;
};

}  // namespace diffzop::console
