#pragma once
// Makes the test CA (tests/fixtures/tls/test-ca.pem) trusted by this
// process's default TLS configuration for its lifetime: the test's own trust,
// no switch in the product. The operator's HTTPS listener with the fixture
// "server" certificate is then verified like any real server.

#include <QSslConfiguration>
#include <QString>

class TrustTestCa {
public:
    TrustTestCa();
    ~TrustTestCa();
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;

    // The folder of the TLS fixtures (certificates and keys).
    static QString FixtureDir();

private:
    QSslConfiguration m_previous;
};
