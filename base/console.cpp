#include "base/console.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>

namespace diffzop::console {

namespace {
// The capture in force; none: standard output.
std::atomic<Capture*> current{nullptr};
}  // namespace

// std::cout stays in step with C stdio, so its lines and the records share
// the one buffer of stdout, as they do with a child's output after a flush.
std::ostream& out() {
    Capture* c = current.load();
    return c ? static_cast<std::ostream&>(c->buffer_) : std::cout;
}

void flush() {
    if (current.load() == nullptr) std::fflush(stdout);
}

void write_record(std::string_view text) {
    if (Capture* c = current.load()) {
        c->buffer_ << text;
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Capture::Capture() : outer_(current.exchange(this)) {}

Capture::~Capture() { current.store(outer_); }

}  // namespace diffzop::console
