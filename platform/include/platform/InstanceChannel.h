#pragma once
// The stand-in for the window property by which launchers of one
// installation find each other: a channel named after the program's folder,
// made of a lock file (NamedMutex) and a local stream socket beside it in the
// user's runtime folder (NamedObjectDir). The process that holds the lock is
// the one launcher of that folder others talk to; it listens on the socket,
// and another launcher of the same folder sends it a one-line message there.
// Launchers of other folders use other names and never meet.
//
// The lock closes the start-up race: a launcher claims the name before it
// shows anything, so of two launchers started together exactly one goes on.
// The lock goes with the process, and a socket file left behind by a killed
// holder is replaced by the next one. Only this user can reach the runtime
// folder, so only its own processes can send.
//
// Plain POSIX; one object per thread.

#include "platform/NamedMutex.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// prefix + "-" + 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash
// of `folder`.
std::string InstanceChannelName(std::string_view prefix, std::string_view folder);

class InstanceChannel {
public:
    enum class Claim {
        Claimed, // this object holds the name now (or already did)
        HeldElsewhere, // another holder has it: a launcher of the same folder runs
        Failed, // no runtime folder, or an invalid name
    };

    // `name`: one file-name component, e.g. from InstanceChannelName.
    explicit InstanceChannel(std::string name);
    ~InstanceChannel() { Close(); }
    InstanceChannel(const InstanceChannel&) = delete;
    InstanceChannel& operator=(const InstanceChannel&) = delete;

    const std::string& Name() const { return m_name; }
    // Closes the channel and names it anew.
    void SetName(std::string name);
    // The socket's path; empty without a runtime folder.
    std::string SocketPath() const;

    // Takes the name unless another holder has it. Held until Close.
    Claim TryClaim();
    bool IsClaimed() const { return m_lock.IsHeld(); }

    // Sends `message` (one line, without a line break) to the holder of the
    // name. Waits up to `timeoutMs` for the holder to listen, since it may
    // still be starting. False when nobody took the message.
    [[nodiscard]] bool Send(std::string_view message, int timeoutMs) const;

    // Claims the name when needed and listens. False when another holder has
    // the name or the socket cannot be made.
    [[nodiscard]] bool Listen();
    bool IsListening() const { return m_listenFd >= 0; }
    // The listening socket (non-blocking), for the caller's event loop to
    // watch for reading; -1 when not listening.
    int ListenFd() const { return m_listenFd; }
    // Takes one waiting connection and returns its message (at most 256
    // bytes, up to the first line break); nullopt when none is waiting. A
    // sender that writes nothing is given up on after one second.
    std::optional<std::string> Receive();

    // Stops listening, removes the socket file and gives the name up.
    void Close() noexcept;

private:
    std::string m_name;
    NamedMutex m_lock;
    int m_listenFd = -1;
};

} // namespace platform
