#pragma once
// The four requests of the transfer service, one class per operation. Each
// builds its SOAP envelope (values XML-escaped), reads the reply body with a
// streaming reader that tracks the open elements by local name (prefixes are
// never compared), and reports what the reply states through its signals and
// AdmitFailure. A malformed body is read up to the error; the end signals
// still come. Created and sent by the transfer wizard; GUI thread only.

#include "transfer/CorvaneTransferService.h"

#include <QStack>
#include <QString>

class XmlReader;
class ShardTransferChoices;
class ShardTransferConfig;

// The transfer configuration: ConfigurationReceived once with the whole text
// of the reply's "Configuration" element (its text runs and CDATA sections
// joined), when the reply has one; a reply without one (or with an empty
// one) is a failure.
class GetTransferConfigurationRequest : public CorvaneTransferServiceRequest {
    Q_OBJECT
public:
    explicit GetTransferConfigurationRequest(QObject* parent = nullptr);
    ~GetTransferConfigurationRequest() override;

signals:
    void ConfigurationReceived(QString xml);

protected:
    void ParseReply() override;
    QByteArray CreateEnvelope() override;
};

// The characters of one subscription per world: each "CharactersOnShard" of
// the reply is stored into the configuration (SetCharacters, then
// SetHasAccountData), then CharacterDataReceived() comes, always. Records of
// an element the reply never closes are destroyed. The wizard asks for the
// configuration and the characters at once: a reply that arrives before the
// configuration has been read is kept and read once it has (its Ready()).
// The configuration is not owned and must outlive the request.
class GetAllCharactersRequest : public CorvaneTransferServiceRequest {
    Q_OBJECT
public:
    GetAllCharactersRequest(
        const QString& subscription, ShardTransferConfig* config, QObject* parent = nullptr);
    ~GetAllCharactersRequest() override;

signals:
    void CharacterDataReceived();

protected:
    void ParseReply() override;
    QByteArray CreateEnvelope() override;
    // A "HasError" text other than exactly "false" is a failure (reported
    // untranslated, without a warning line); reading goes on.
    virtual void ParseHasErrorElement(XmlReader& i_xmlReader);
    // From a "CharactersOnShard" start tag (pushed) to its end tag (popped).
    virtual void ParseCharactersOnShardElement(XmlReader& i_xmlReader, QStack<QString>& i_lstElementStack);
    // From a "Shard" start tag (pushed) to its end tag: the "Name" text read;
    // empty when the document ends first.
    virtual QString ParseShardElement(XmlReader& i_xmlReader, QStack<QString>& i_lstElementStack);

private:
    // Reads ReplyBody() into the configuration, then CharacterDataReceived.
    void ReadCharacters();

    QString m_subscription;
    ShardTransferConfig* m_pConfig;
    QMetaObject::Connection m_waitForConfiguration;
};

// The balances that pay for transfers: AccountEmailReceived when the reply
// holds an address, then PointBalanceReceived(points, tokens), always; a
// balance that is missing or not a 32-bit decimal integer stays 0.
class GetPointBalanceRequest : public CorvaneTransferServiceRequest {
    Q_OBJECT
public:
    explicit GetPointBalanceRequest(const QString& subscriptionKey, QObject* parent = nullptr);
    ~GetPointBalanceRequest() override;

signals:
    void PointBalanceReceived(int points, int tokens);
    void AccountEmailReceived(QString email);

protected:
    void ParseReply() override;
    QByteArray CreateEnvelope() override;

private:
    QString m_subscriptionKey;
};

// The transfer order built from the choices (source and destination world
// by name, the characters' Iids in the choices' order, the shared items
// flag), with the account, its login ticket and the current language.
// MigrationQueued(queued) for the reply's "SuccessfullyQueued"; a reply
// without it (and without a "HasError" failure) fails with "Failed to queue
// transfer.", so the wizard never waits for an answer that will not come.
// The ticket never reaches a log. The choices are not owned and
// must outlive the send.
class MigrateRequest : public CorvaneTransferServiceRequest {
    Q_OBJECT
public:
    MigrateRequest(ShardTransferChoices* choices, const QString& subscription, const QString& account,
        const QString& ticket, QObject* parent = nullptr);
    ~MigrateRequest() override;

signals:
    void MigrationQueued(bool queued);

protected:
    void ParseReply() override;
    QByteArray CreateEnvelope() override;

private:
    // The envelope with `ticketText` in the GlsTicket element.
    QString BuildEnvelope(const QString& ticketText) const;

    ShardTransferChoices* m_pChoices;
    QString m_subscription;
    QString m_account;
    QString m_ticket;
};
