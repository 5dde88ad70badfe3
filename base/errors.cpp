/*
 * Builds errors that carry a kind and answers questions about that kind. The kinds form a small
 * tree, held as a child-to-parent switch; the kind test climbs it from the error's own kind, so a
 * handler asking for a broad kind also matches the narrower ones below it. The name for reports is
 * looked up separately and ignores the tree.
 */
#include "base/errors.hpp"

namespace diffzop {

namespace {

// A kind with nothing above it returns itself, which is the stop signal for the climb in is(). A
// new kind falls to the default and counts as a root until it gets a case here. Two kinds naming
// each other would make the climb endless.
ErrKind parent(ErrKind k) {
    switch (k) {
        case ErrKind::zip_no_end_record:
        case ErrKind::no_zip_directory:
            return ErrKind::archive_damaged;
        case ErrKind::archive_damaged:
        case ErrKind::archive_limit:
        case ErrKind::archive_name_refused:
        case ErrKind::malformed_line:
            return ErrKind::format;
        case ErrKind::unit_geometry:
        case ErrKind::bitmap_geometry:
            return ErrKind::geometry;
        default:
            return k;
    }
}

}  // namespace

Error::Error(ErrKind kind, const std::string& what, std::string reason)
    : std::runtime_error(what), kind_(kind), reason_(std::move(reason)) {}

Error::Error(std::error_code code, const std::string& what)
    : std::runtime_error(what + ": " + code.message()), kind_(ErrKind::os), code_(code) {}

// errno values are POSIX numbers, so the generic category fits them and code() can be compared
// with std::errc values.
Error::Error(int errno_value, const std::string& what) : Error(std::error_code(errno_value, std::generic_category()), what) {}

bool Error::is(ErrKind k) const noexcept {
    // Asked for format, a zip_no_end_record climbs through archive_damaged to format and gives
    // true. Asked for geometry, it stops at format, its own parent, and gives false.
    for (ErrKind at = kind_;; at = parent(at)) {
        if (at == k) return true;
        if (parent(at) == at) return false;
    }
}

// Task logs are read by these names: each is the one the report has always
// shown for the kind.
const char* Error::kind_name() const noexcept {
    // Without a default, a compiler that checks enum switches can point out a kind that has no
    // name yet.
    switch (kind_) {
        case ErrKind::failed: return "std::runtime_error";
        case ErrKind::bad_value: return "std::invalid_argument";
        case ErrKind::out_of_range: return "std::out_of_range";
        case ErrKind::too_large: return "std::length_error";
        case ErrKind::broken_rule: return "std::logic_error";
        case ErrKind::os: return "std::system_error";
        case ErrKind::division_by_zero: return "diffzop::DivisionByZero";
        case ErrKind::connection: return "diffzop::ConnectionError";
        case ErrKind::transfer: return "diffzop::TransferError";
        case ErrKind::interrupted: return "diffzop::Interrupted";
        case ErrKind::format: return "diffzop::FormatError";
        case ErrKind::archive_damaged: return "diffzop::ArchiveDamaged";
        case ErrKind::zip_no_end_record: return "diffzop::ZipNoEndRecord";
        case ErrKind::no_zip_directory: return "diffzop::(anonymous namespace)::NoZipDirectory";
        case ErrKind::archive_limit: return "diffzop::ArchiveLimitError";
        case ErrKind::archive_name_refused: return "diffzop::ArchiveNameRefused";
        case ErrKind::malformed_line: return "diffzop::MalformedLine";
        case ErrKind::geometry: return "diffzop::GeometryError";
        case ErrKind::unit_geometry: return "diffzop::engine::UnitGeometryError";
        case ErrKind::bitmap_geometry: return "diffzop::BitmapGeometryError";
        case ErrKind::unit_rules: return "diffzop::device_view::UnitRulesError";
        case ErrKind::bad_body: return "diffzop::device_view::BodyError";
        case ErrKind::missing_key: return "diffzop::globalvar::MissingKey";
        case ErrKind::package_input: return "diffzop::verify::PackageInputError";
        case ErrKind::read_error: return "diffzop::verify::(anonymous namespace)::ReadError";
        case ErrKind::no_fit: return "diffzop::verify::(anonymous namespace)::NoFit";
    }
    return "diffzop::Error";
}

}  // namespace diffzop
