#include "run/failure_report.hpp"

#include "run/run_record.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "base/errors.hpp"
#include "base/interrupt.hpp"
#include "base/pytext.hpp"

namespace diffzop {

namespace {

std::string type_name(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : t.name();
    std::free(d);
    return out;
}

// The family names its own kinds; anything else goes by its type.
std::string kind_name(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind_name();
    return type_name(typeid(e));
}

// The failure and the ones nested in it, innermost first.
std::vector<std::exception_ptr> failure_chain(std::exception_ptr p) {
    std::vector<std::exception_ptr> chain;
    while (p) {
        chain.insert(chain.begin(), p);
        std::exception_ptr inner;
        try {
            std::rethrow_exception(p);
        } catch (const std::exception& e) {
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                inner = std::current_exception();
            }
        } catch (...) {
        }
        p = inner;
    }
    return chain;
}

// One failure as "kind: message".
std::string describe(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return kind_name(e) + ": " + escape_controls(e.what());
    } catch (...) {
        auto* t = abi::__cxa_current_exception_type();
        return (t ? type_name(*t) : std::string("unknown")) + ": (no message)";
    }
}

}  // namespace

void set_failure_step(RunRecord& rec, const char* step) { rec.failure_step = step; }

bool is_connection_failure(std::exception_ptr p) {
    for (const std::exception_ptr& f : failure_chain(p)) {
        try {
            std::rethrow_exception(f);
        } catch (const Error& e) {
            if (e.kind() == ErrKind::connection) return true;
        } catch (...) {
        }
    }
    return false;
}

std::string failure_message(std::exception_ptr p) {
    const std::vector<std::exception_ptr> chain = failure_chain(p);
    if (chain.empty()) return "unknown failure";
    try {
        std::rethrow_exception(chain.front());
    } catch (const std::exception& e) {
        return escape_controls(e.what());
    } catch (...) {
    }
    return "unknown failure";
}

std::string failure_report(std::exception_ptr p, const char* step) {
    const std::vector<std::exception_ptr> chain = failure_chain(p);
    std::string out = "Traceback (most recent call last):\r\n  in " + std::string(step) + "\r\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out += "\r\nThe above exception was the direct cause of the following exception:\r\n\r\n";
        out += describe(chain[i]);
    }
    // A signal that broke a blocking call often shows as that call's own
    // failure; the report then says that the run was interrupted too.
    if (interrupt_requested()) {
        try {
            std::rethrow_exception(p);
        } catch (const Interrupted&) {
        } catch (...) {
            try {
                check_interrupt();
            } catch (const Interrupted& e) {
                out += "\r\n\r\nDuring handling of the above exception, another exception occurred:\r\n\r\n" +
                       kind_name(e) + ": " + e.what();
            }
        }
    }
    return out;
}

}  // namespace diffzop
