// A folder that one process at a time may work in, and a fresh folder that
// goes with its owner.
#pragma once

#include <string>

namespace diffzop {

// An exclusive flock on the lock file at lock_path (created when missing,
// never through a link: a dangling one would create its target elsewhere),
// held from construction to destruction, so that a second holder of the same
// file waits for the first. Closing the descriptor drops the lock.
class LockedFolder {
public:
    // until_interrupt: a signal that asks the run to stop ends the wait with
    // check_interrupt's exception. through_interrupts: the wait goes on (for
    // steps that must not be cut short, such as a log rotation).
    enum class Wait { until_interrupt, through_interrupts };
    // what completes "cannot lock " in the error of a failed lock.
    LockedFolder(const std::string& lock_path, const std::string& what, Wait wait = Wait::until_interrupt);
    ~LockedFolder();
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

private:
    int fd_ = -1;
};

// A new folder made by mkdtemp from name_template (ending in "XXXXXX"; mode
// 0700, a name no other process has), removed with everything in it when its
// owner goes. what names the folder in the error of a failed create, as
// "cannot create <what>".
class TempFolder {
public:
    TempFolder(const std::string& name_template, const std::string& what);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The path of rel inside the folder.
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace diffzop
