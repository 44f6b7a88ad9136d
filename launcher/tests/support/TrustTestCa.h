#pragma once
// Makes the test CA (tests/fixtures/tls/test-ca.pem) trusted by this
// process's default TLS configuration for the object's lifetime: the test's
// own trust, no switch in the product.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <gtest/gtest.h>

#include <string>

class TrustTestCa {
public:
    // `tlsDir` is the folder of the test certificates.
    explicit TrustTestCa(const std::string& tlsDir) : m_previous(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration configuration = m_previous;
        const QList<QSslCertificate> ca =
            QSslCertificate::fromPath(QString::fromStdString(tlsDir + "/test-ca.pem"));
        EXPECT_EQ(ca.size(), 1);
        configuration.addCaCertificates(ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    ~TrustTestCa() { QSslConfiguration::setDefaultConfiguration(m_previous); }
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;

private:
    QSslConfiguration m_previous;
};
