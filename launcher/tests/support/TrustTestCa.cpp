/*
 * Adds the fixture test CA to the process-wide default TLS configuration and restores the saved
 * previous configuration on destruction.
 */
#include "TrustTestCa.h"

#include <QSslCertificate>

#include <gtest/gtest.h>

TrustTestCa::TrustTestCa() : m_previous(QSslConfiguration::defaultConfiguration())
{
    QSslConfiguration configuration = m_previous;
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(FixtureDir() + QStringLiteral("/test-ca.pem"));
    // A missing file, or one with several certificates, records a test failure but carries on,
    // adding whatever was read.
    EXPECT_EQ(ca.size(), 1);
    configuration.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

TrustTestCa::~TrustTestCa()
{
    QSslConfiguration::setDefaultConfiguration(m_previous);
}

QString TrustTestCa::FixtureDir()
{
    return QStringLiteral(ELD_TLS_FIXTURE_DIR);
}
