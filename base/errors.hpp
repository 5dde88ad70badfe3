// The one family of failures this system raises. Each carries its kind: the
// run flow's catch-all tells a broken connection and an interrupt apart by
// it, and the routes that answer a code for a failure read it too. Besides
// the family only the standard library's own failures (std::bad_alloc, a
// thread that cannot start) reach the catch-all.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace diffzop {

enum class ErrKind : std::uint8_t {
    failed,            // a step that could not be done
    bad_value,         // a value the callee does not take
    out_of_range,      // a read or an index outside its bounds
    too_large,         // a size over what its field or buffer holds
    broken_rule,       // the program broke a rule of its own
    os,                // the system refused a call; code() says why
    division_by_zero,  // a divisor of 0, caught before dividing
    connection,        // ConnectionError
    transfer,          // TransferError
    interrupted,       // Interrupted
    format,            // FormatError, and the kinds below it:
    archive_damaged,   //   an archive that cannot be read whole
    zip_no_end_record, //     (also archive_damaged)
    no_zip_directory,  //     (also archive_damaged)
    archive_limit,     //   more members or bytes than allowed
    archive_name_refused,  //   a member name the file lists cannot carry, or one leaving the tree
    malformed_line,    //   an ota_cfg or file-map line of other than two fields
    geometry,          // GeometryError, and the kinds below it:
    unit_geometry,     //   no write units can be cut
    bitmap_geometry,   //   a changed block past what the bitmap marks
    unit_rules,        // the device's rules cannot cut write units
    bad_body,          // a body the device cannot apply
    missing_key,       // a run-state key read that was never written
    package_input,     // input that gives the package checker nothing to check
    read_error,        // an input of the checker that cannot be read
    no_fit,            // a patch over its flash budget, in the checker's reading
};

class Error : public std::runtime_error {
public:
    Error(ErrKind kind, const std::string& what, std::string reason = {});
    // The system's refusal: the message is "what: " and the code's text.
    Error(std::error_code code, const std::string& what);
    Error(int errno_value, const std::string& what);

    ErrKind kind() const noexcept { return kind_; }
    // True for the kind itself and for the kinds below it.
    bool is(ErrKind k) const noexcept;
    // Set for ErrKind::os only.
    std::error_code code() const noexcept { return code_; }
    // The fault alone, where the message adds its context (unit_geometry).
    const std::string& reason() const noexcept { return reason_; }
    // The name the failure report gives the kind.
    const char* kind_name() const noexcept;

private:
    ErrKind kind_;
    std::error_code code_;
    std::string reason_;
};

// The members that code catches by name.

// The task service or a file server cannot be reached, or the connection broke.
struct ConnectionError : Error {
    explicit ConnectionError(const std::string& what) : Error(ErrKind::connection, what) {}
};
// A request that reached its server but brought no usable answer: a TLS
// failure, more than five redirects or one to another scheme, a malformed
// answer, or a body over its limit. Not a connection failure.
struct TransferError : Error {
    explicit TransferError(const std::string& what) : Error(ErrKind::transfer, what) {}
};
// SIGINT or SIGTERM arrived; raised at the next check point.
struct Interrupted : Error {
    explicit Interrupted(const std::string& what) : Error(ErrKind::interrupted, what) {}
};
// Outside bytes (an image, a patch stream, a container, an archive) that
// cannot be parsed; kind is format or one below it.
struct FormatError : Error {
    explicit FormatError(const std::string& what, ErrKind kind = ErrKind::format) : Error(kind, what) {}
};
// A geometry or parameter that cannot work (a zero divisor, a unit of no
// bytes); kind is geometry or one below it.
struct GeometryError : Error {
    explicit GeometryError(const std::string& what, ErrKind kind = ErrKind::geometry, std::string reason = {})
        : Error(kind, what, std::move(reason)) {}
};

}  // namespace diffzop
