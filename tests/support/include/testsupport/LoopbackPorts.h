#pragma once
// Ports on 127.0.0.1 that misbehave for connection tests:
//  - ClosedPort: nothing listens there (bound, noted and closed again), so a
//    connection attempt is refused at once;
//  - UnansweredPort: a socket listens but never accepts, and the one place
//    of its queue is taken, so a connection attempt is never answered (its
//    SYN is dropped) until the object goes.

#include <cstdint>

namespace testsupport {

// 0 when no port could be had.
uint16_t ClosedPort();

class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    // 0 when the socket could not be set up.
    uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
};

} // namespace testsupport
