/*
 * Finds loopback TCP ports for tests: one that nothing listens on, and one whose listener never
 * accepts and whose queue is already full.
 */
#include "testsupport/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

sockaddr_in Loopback()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds fd to a free loopback port; the port, or 0.
uint16_t BindAnyPort(int fd, sockaddr_in& address)
{
    // Loopback leaves sin_port at 0, so bind lets the kernel choose a free port, which getsockname
    // then reads back.
    address = Loopback();
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

// The socket is bound, never listened on, and closed, so right after return a connection to the
// port is refused.
uint16_t ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    const uint16_t port = BindAnyPort(fd, address);
    if (fd >= 0)
        close(fd);
    return port;
}

UnansweredPort::UnansweredPort()
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    if (BindAnyPort(m_listener, address) == 0 || listen(m_listener, 0) != 0)
        return;
    // With a backlog of 0 the queue holds one connection: this one.
    m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // m_port is set only when the filler connection succeeded; the listener never calls accept.
    if (m_filler >= 0 && connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        m_port = ntohs(address.sin_port);
}

UnansweredPort::~UnansweredPort()
{
    if (m_filler >= 0)
        close(m_filler);
    if (m_listener >= 0)
        close(m_listener);
}

} // namespace testsupport
