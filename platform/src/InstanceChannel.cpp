/*
 * A single-instance channel keyed by a name: the process that claims the NamedMutex of that name
 * listens on a Unix stream socket in the named-object folder, and any other process sends it one
 * newline-ended line. Listen claims the name before it binds, and Close removes the socket before
 * it lets the name go, so a socket file is only ever made or removed by the name's holder. Receive
 * takes at most one waiting connection per call and returns at most one line of at most 256 bytes.
 */
#include "platform/InstanceChannel.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

constexpr size_t kMaxMessage = 256;
constexpr int kReceiveTimeoutMs = 1000;

// The address of `path`; false when it does not fit.
[[nodiscard]] bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    // Zeroing first leaves sun_path NUL-terminated, which the size check below relies on.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Equal to the buffer size is refused too, keeping room for that terminating NUL; an empty
    // path (SocketPath gives one when there is no folder) is refused as well.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Owns one descriptor and closes it on scope exit, so each early return in Send and Listen closes
// the socket; release hands the descriptor on and leaves -1 behind.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) { }
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

[[nodiscard]] bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a peer that already closed into an EPIPE failure instead of a SIGPIPE
        // that would end the sending process.
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A partial send moves the data on and sends the rest in the next round.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string InstanceChannelName(std::string_view prefix, std::string_view folder)
{
    // Each byte of the folder is mixed in by xor then multiply, and the result becomes exactly 16
    // hex digits, so prefix "x" always gives "x-" plus 16 digits. Equal folder strings give equal
    // names, but two spellings of the same folder give different names.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : folder) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(prefix) + "-" + digits;
}

InstanceChannel::InstanceChannel(std::string name) : m_name(std::move(name))
{
}

void InstanceChannel::SetName(std::string name)
{
    // The old name's socket and lock go first, while they still belong to that name.
    Close();
    m_name = std::move(name);
}

std::string InstanceChannel::SocketPath() const
{
    const std::string dir = NamedObjectDir();
    return dir.empty() ? std::string() : dir + "/" + m_name + ".sock";
}

InstanceChannel::Claim InstanceChannel::TryClaim()
{
    // A repeat call keeps the lock already held instead of taking it again.
    if (m_lock.IsHeld())
        return Claim::Claimed;
    switch (m_lock.Create(m_name)) {
    case NamedMutex::Result::Created: return Claim::Claimed;
    case NamedMutex::Result::AlreadyExists: return Claim::HeldElsewhere;
    case NamedMutex::Result::Failed: break;
    }
    return Claim::Failed;
}

bool InstanceChannel::Send(std::string_view message, int timeoutMs) const
{
    sockaddr_un address;
    // A newline inside the message would end the receiver's line early, so such messages are
    // refused rather than cut.
    if (!MakeAddress(SocketPath(), address) || message.find('\n') != std::string_view::npos)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            return false;
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            std::string line(message);
            line += '\n';
            return WriteAll(fd.get(), line.data(), line.size());
        }
        // No socket yet, or one a killed holder left: the holder may still
        // be on its way to listening.
        const bool notYet = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR;
        // With a timeout of 0 the deadline has already passed, so exactly one connect is tried;
        // any other error fails at once.
        if (!notYet || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool InstanceChannel::Listen()
{
    if (m_listenFd >= 0)
        return true;
    if (TryClaim() != Claim::Claimed)
        return false;
    const std::string path = SocketPath();
    sockaddr_un address;
    if (!MakeAddress(path, address))
        return false;
    // Non-blocking, so an accept in Receive with nobody waiting fails at once instead of holding
    // the caller.
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return false;
    // Holding the name means any socket file there is a dead holder's.
    unlink(path.c_str());
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 8) != 0)
        return false;
    m_listenFd = fd.release();
    return true;
}

std::optional<std::string> InstanceChannel::Receive()
{
    if (m_listenFd < 0)
        return std::nullopt;
    int accepted;
    do {
        // With no connection pending this fails with EAGAIN and Receive returns nullopt, so it can
        // be polled from a loop.
        accepted = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0)
        return std::nullopt;
    Fd fd(accepted);
    std::string message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs);
    while (message.size() < kMaxMessage) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[kMaxMessage];
        // Reading only what is left of the 256 bytes keeps the message from ever growing beyond
        // kMaxMessage.
        const ssize_t n = recv(fd.get(), buffer, kMaxMessage - message.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        message.append(buffer, static_cast<size_t>(n));
        if (message.find('\n') != std::string::npos)
            break;
    }
    // Everything from the first newline on is dropped: "open\n" gives "open". A sender that stops,
    // closes or stays silent past the second gives whatever arrived, possibly an empty string.
    const std::string::size_type end = message.find('\n');
    if (end != std::string::npos)
        message.resize(end);
    return message;
}

void InstanceChannel::Close() noexcept
{
    if (m_listenFd >= 0) {
        close(m_listenFd);
        m_listenFd = -1;
        // Removed while the name is still held, so a new holder's socket is
        // never the one removed.
        const std::string path = SocketPath();
        if (!path.empty())
            unlink(path.c_str());
    }
    m_lock.Close();
}

} // namespace platform
