#pragma once
// The stand-in for the system-wide named mutexes of Windows (CreateMutexA with
// a name): a lock file held with flock in the user's runtime folder.
//
// flock locks belong to the open file description, not to the process, so two
// objects in one process exclude each other exactly as two CreateMutexA
// handles of different owners do. The lock goes away with the descriptor, so a
// process that ends (or is killed) gives its names up at once. Lock files are
// never deleted: deleting one while another process opens it would let two
// holders lock two different files of the same name.

#include "platform/FdIo.h"

#include <string>
#include <string_view>

namespace platform {

// The folder of the lock files: $XDG_RUNTIME_DIR/Eldavorn when XDG_RUNTIME_DIR
// is an absolute path of a folder that is not another user's (an elevated
// run keeps the player's), else PrivateTemporaryFolder() (Eldavorn-<uid> in
// $TMPDIR or /tmp, or the next of its names when another user took that one
// first; `*passedOver` then names it, for the caller's log). Created
// owner-only when missing. Empty when it cannot be created, or when it is not
// a real folder owned by this user and closed to others.
std::string NamedObjectDir(std::string* passedOver = nullptr);

class NamedMutex {
public:
    enum class Result {
        Created, // the name was free; this object now holds it
        AlreadyExists, // another holder has the name
        Failed, // the name is invalid or the lock file cannot be opened
    };

    NamedMutex() noexcept = default;
    ~NamedMutex() { Close(); }
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Takes the name when no one holds it. A name must be a single file-name
    // component: empty names, "/" or "\\", and control characters give Failed.
    // An object that holds a name closes it first.
    Result Create(std::string_view name);
    // Waits without a time limit until no one else holds the name, then holds
    // it. False when the name is invalid or the lock file cannot be opened.
    // Not recursive: an object (or another object in the same thread) that
    // already holds the name waits forever.
    [[nodiscard]] bool Wait(std::string_view name);
    // Gives the name up. A lock file's descriptor that a host program closed
    // (and perhaps reused for a file of its own) is not closed again.
    void Close() noexcept { m_file.Close(); }
    bool IsHeld() const noexcept { return m_file.IsKept(); }

private:
    KeptDescriptor m_file;
};

} // namespace platform
