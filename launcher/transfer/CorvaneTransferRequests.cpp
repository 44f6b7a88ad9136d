/*
 * Builds the SOAP envelope of each transfer operation and reads its reply. Every parser fills an
 * ElementHandlers set (method name, pop-condition text, and onStart, onText and onEnd callbacks).
 * It hands that set to ReadElements, with an XmlReader over ReplyBody() and a stack of open names.
 * Nested elements are read on the same reader and stack by a second handler set whose onEnd
 * returns true at the element's own end tag; ReadElements' result then tells whether that end was
 * reached. Failures go through OnError or AdmitFailure while reading continues.
 */
#include "transfer/CorvaneTransferRequests.h"

#include "core/GlsSoap.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/XmlReader.h"
#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/ShardTransferConfig.h"

#include <QDebug>

#include <memory>

namespace {

// Texts passed as popCondition: the first for the top-level readers, the second for the nested
// ones, matching the names their stack and reader parameters carry.
const char kPopCondition[] = "lstElementStack.top() == xmlReader.name()";
const char kMemberPopCondition[] = "i_lstElementStack.top() == i_xmlReader.name()";

// `<soapenv:Envelope xmlns:soapenv="..." xmlns:tem="..."` and, for each
// prefix in `more`, its declaration, then ">".
QString EnvelopeStartTag(std::initializer_list<std::pair<const char*, const QString*>> more)
{
    // Each extra pair adds one declaration: {{"dat", &ns}} appends xmlns:dat="<ns>" before the
    // closing ">".
    QString tag = QStringLiteral("<soapenv:Envelope xmlns:soapenv=\"") + GlsSoap::EnvelopeNamespace +
        QStringLiteral("\" xmlns:tem=\"") + TransferSoap::ServiceNamespace + QLatin1Char('"');
    for (const auto& [prefix, uri] : more)
        tag += QStringLiteral(" xmlns:") + QLatin1String(prefix) + QStringLiteral("=\"") + *uri +
            QLatin1Char('"');
    return tag + QLatin1Char('>');
}

void LogLifetime(const char* method, const QString& action)
{
    // Prints "<method>> <action>", so the construction and destruction of one request can be
    // paired in the log.
    qDebug().noquote() << QString::fromLatin1(method) + QStringLiteral("> ") + action;
}

} // namespace

// --- GetTransferConfigurationRequest -----------------------------------------

GetTransferConfigurationRequest::GetTransferConfigurationRequest(QObject* parent)
    : CorvaneTransferServiceRequest(
          TransferSoap::ActionUri(QStringLiteral("GetTransferConfiguration")), parent)
{
    LogLifetime("GetTransferConfigurationRequest::GetTransferConfigurationRequest", GetAction());
}

GetTransferConfigurationRequest::~GetTransferConfigurationRequest()
{
    LogLifetime("GetTransferConfigurationRequest::~GetTransferConfigurationRequest", GetAction());
}

QByteArray GetTransferConfigurationRequest::CreateEnvelope()
{
    // The request carries no values, so nothing needs escaping; only the soapenv and tem prefixes
    // are declared.
    return (EnvelopeStartTag({}) +
        QStringLiteral("  <soapenv:Header/>  <soapenv:Body>    "
                       "<tem:GetTransferConfiguration/>  </soapenv:Body>"
                       "</soapenv:Envelope>"))
        .toUtf8();
}

void GetTransferConfigurationRequest::ParseReply()
{
    // The text runs of "Configuration" (escaped text, one or several CDATA
    // sections) are one document: it is handed over whole, once.
    QString configuration;
    // gathering: text of an open "Configuration" is pending; received: the configuration has been
    // sent at least once.
    bool gathering = false;
    bool received = false;
    ElementHandlers handlers;
    handlers.method = "GetTransferConfigurationRequest::ParseReply";
    handlers.popCondition = kPopCondition;
    // An escaped text run and a following CDATA section arrive as two calls and are joined here.
    handlers.onText = [&](const QString& top, const QString& text) {
        if (top == QLatin1String("Configuration")) {
            configuration += text;
            gathering = true;
        }
    };
    handlers.onEnd = [&](const QString& name) {
        // An empty "Configuration" yields no text, so gathering stays false and nothing is sent.
        if (name == QLatin1String("Configuration") && gathering) {
            gathering = false;
            received = true;
            emit ConfigurationReceived(configuration);
            // Cleared so a later "Configuration" element starts from nothing instead of appending
            // to the first.
            configuration.clear();
        }
        // Returning false lets reading run to the end of the reply.
        return false;
    };
    XmlReader reader(ReplyBody(), ReplyTextBound());
    QStack<QString> stack;
    (void)ReadElements(reader, stack, handlers);
    // A reply cut inside the element: what was read is used.
    if (gathering) {
        received = true;
        emit ConfigurationReceived(configuration);
    }
    // Without a configuration the wizard has no worlds to offer.
    if (!received)
        OnError(tr("The transfer service sent no transfer configuration."));
}

// --- GetAllCharactersRequest --------------------------------------------------

GetAllCharactersRequest::GetAllCharactersRequest(
    const QString& subscription, ShardTransferConfig* config, QObject* parent)
    : CorvaneTransferServiceRequest(TransferSoap::ActionUri(QStringLiteral("GetAllCharacters")), parent),
      m_subscription(subscription),
      m_pConfig(config)
{
    LogLifetime("GetAllCharactersRequest::GetAllCharactersRequest", GetAction());
}

GetAllCharactersRequest::~GetAllCharactersRequest()
{
    LogLifetime("GetAllCharactersRequest::~GetAllCharactersRequest", GetAction());
}

QByteArray GetAllCharactersRequest::CreateEnvelope()
{
    return (EnvelopeStartTag({{"dat", &TransferSoap::DataContractsNamespace}}) +
        QStringLiteral("\n"
                       "   <soapenv:Header/>\n"
                       "   <soapenv:Body>\n"
                       "      <tem:GetAllCharacters>\n"
                       "         <!--Optional:-->\n"
                       "         <tem:request>\n"
                       "            <dat:Subscription>") +
        GlsSoap::Escape(m_subscription) +
        QStringLiteral("</dat:Subscription>\n"
                       "         </tem:request>\n"
                       "      </tem:GetAllCharacters>\n"
                       "   </soapenv:Body>\n"
                       "</soapenv:Envelope>\n"))
        .toUtf8();
}

void GetAllCharactersRequest::ParseReply()
{
    // The characters are stored per world of the configuration: a reply read
    // before the configuration would lose them all, so it waits for it.
    if (m_pConfig != nullptr && !m_pConfig->IsRead()) {
        qDebug().noquote() << QStringLiteral("GetAllCharactersRequest::ParseReply> ") + GetAction() +
                QStringLiteral(" arrived before the transfer configuration; kept until it is read");
        // The connection is kept so the lambda can drop it on its first call; a later Ready() does
        // not read the reply again.
        m_waitForConfiguration = connect(m_pConfig, &ShardTransferConfig::Ready, this, [this] {
            disconnect(m_waitForConfiguration);
            ReadCharacters();
        });
        return;
    }
    ReadCharacters();
}

void GetAllCharactersRequest::ReadCharacters()
{
    ElementHandlers handlers;
    handlers.method = "GetAllCharactersRequest::ParseReply";
    handlers.popCondition = kPopCondition;
    // The nested parser consumes the element through its end tag on the same reader and stack, so
    // ReadElements resumes after it.
    handlers.onStart = [this](XmlReader& reader, QStack<QString>& stack) {
        if (reader.name() == QLatin1String("CharactersOnShard"))
            ParseCharactersOnShardElement(reader, stack);
    };
    // onText gets only strings, but ParseHasErrorElement reads the text from the reader. The
    // pointer is captured by reference and set once the reader exists below.
    XmlReader* current = nullptr;
    handlers.onText = [this, &current](const QString& top, const QString&) {
        // The text argument is ignored and reread from the reader, which is still on that text
        // event.
        if (top == QLatin1String("HasError"))
            ParseHasErrorElement(*current);
    };
    XmlReader reader(ReplyBody(), ReplyTextBound());
    current = &reader;
    QStack<QString> stack;
    (void)ReadElements(reader, stack, handlers);
    // Sent whether or not any world was read or the body was well formed.
    emit CharacterDataReceived();
}

void GetAllCharactersRequest::ParseHasErrorElement(XmlReader& i_xmlReader)
{
    const QString text = i_xmlReader.text().toString();
    // Exact match only: "False" or " false" count as failures.
    if (text != QLatin1String("false"))
        emit AdmitFailure(QStringLiteral("FAILURE retreiving characters.  ERROR: ") + text);
}

void GetAllCharactersRequest::ParseCharactersOnShardElement(
    XmlReader& i_xmlReader, QStack<QString>& i_lstElementStack)
{
    LauncherAssertCheck(i_xmlReader.name() == QLatin1String("CharactersOnShard"),
        "i_xmlReader.name() == \"CharactersOnShard\"",
        "GetAllCharactersRequest::ParseCharactersOnShardElement");
    // Raw records are owned here until SetCharacters takes them over or qDeleteAll destroys them.
    QList<CharacterInfo*> characters;
    QString world;
    bool hasAccountData = false;
    ElementHandlers handlers;
    handlers.method = "GetAllCharactersRequest::ParseCharactersOnShardElement";
    handlers.popCondition = kMemberPopCondition;
    handlers.onStart = [&](XmlReader& reader, QStack<QString>& stack) {
        if (reader.name() == QLatin1String("Character")) {
            // Read gives null for a record without an Iid, which is skipped; a kept one moves from
            // the unique_ptr into the list.
            if (std::unique_ptr<CharacterInfo> character = CharacterInfo::Read(reader, stack))
                characters.append(character.release());
        } else if (reader.name() == QLatin1String("Shard")) {
            // The last "Shard" wins; with none the world stays empty and SetCharacters receives an
            // empty name.
            world = ParseShardElement(reader, stack);
        }
    };
    handlers.onText = [&](const QString& top, const QString& text) {
        if (top == QLatin1String("HasAccountData"))
            hasAccountData = text.toUpper() == QLatin1String("TRUE");
    };
    handlers.onEnd = [](const QString& name) { return name == QLatin1String("CharactersOnShard"); };
    // The results are ignored. SetCharacters takes the records over whatever it returns, so they
    // are not deleted here.
    if (ReadElements(i_xmlReader, i_lstElementStack, handlers) && m_pConfig != nullptr) {
        (void)m_pConfig->SetCharacters(world, characters);
        (void)m_pConfig->SetHasAccountData(world, hasAccountData);
        return;
    }
    // The reply ended inside the element (or there is no configuration):
    // the records read so far belong to no one.
    qDeleteAll(characters);
}

QString GetAllCharactersRequest::ParseShardElement(XmlReader& i_xmlReader, QStack<QString>& i_lstElementStack)
{
    LauncherAssertCheck(i_xmlReader.name() == QLatin1String("Shard"), "i_xmlReader.name() == \"Shard\"",
        "GetAllCharactersRequest::ParseShardElement");
    QString world;
    ElementHandlers handlers;
    handlers.method = "GetAllCharactersRequest::ParseShardElement";
    handlers.popCondition = kMemberPopCondition;
    // Only a "Name" that is the innermost open element inside "Shard" counts; a later one
    // overwrites an earlier.
    handlers.onText = [&](const QString& top, const QString& text) {
        if (top == QLatin1String("Name"))
            world = text;
    };
    handlers.onEnd = [](const QString& name) { return name == QLatin1String("Shard"); };
    // A "Shard" the document never closes yields an empty name even if a "Name" was read.
    return ReadElements(i_xmlReader, i_lstElementStack, handlers) ? world : QString();
}

// --- GetPointBalanceRequest ---------------------------------------------------

GetPointBalanceRequest::GetPointBalanceRequest(const QString& subscriptionKey, QObject* parent)
    : CorvaneTransferServiceRequest(TransferSoap::ActionUri(QStringLiteral("GetPointBalance")), parent),
      m_subscriptionKey(subscriptionKey)
{
    LogLifetime("GetPointBalanceRequest::GetPointBalanceRequest", GetAction());
}

GetPointBalanceRequest::~GetPointBalanceRequest()
{
    LogLifetime("GetPointBalanceRequest::~GetPointBalanceRequest", GetAction());
}

QByteArray GetPointBalanceRequest::CreateEnvelope()
{
    return (EnvelopeStartTag({{"dat", &TransferSoap::DataContractsNamespace}}) +
        QStringLiteral("\n"
                       "   <soapenv:Header/>\n"
                       "   <soapenv:Body>\n"
                       "      <tem:GetPointBalance>\n"
                       "         <tem:request>\n"
                       "            <dat:SubscriptionKey>") +
        GlsSoap::Escape(m_subscriptionKey) +
        QStringLiteral("</dat:SubscriptionKey>\n"
                       "         </tem:request>\n"
                       "      </tem:GetPointBalance>\n"
                       "   </soapenv:Body>\n"
                       "</soapenv:Envelope>\n"))
        .toUtf8();
}

void GetPointBalanceRequest::ParseReply()
{
    int points = 0;
    int tokens = 0;
    ElementHandlers handlers;
    handlers.method = "GetPointBalanceRequest::ParseReply";
    handlers.popCondition = kPopCondition;
    handlers.onText = [&](const QString& top, const QString& text) {
        bool ok = false;
        // The failure is reported but reading continues, so the balances are still sent after it.
        if (top == QLatin1String("HasError")) {
            if (text != QLatin1String("false"))
                OnError(text);
        } else if (top == QLatin1String("PointBalance")) {
            // Decimal only: "-5" gives -5, while "1,000", "12.5" or a value beyond 32 bits fails
            // and leaves the balance at 0.
            const int value = text.toInt(&ok, 10);
            if (ok)
                points = value;
            else
                OnError(tr("Failed to parse Point Balance [%1]").arg(text));
        } else if (top == QLatin1String("TokenBalance")) {
            const int value = text.toInt(&ok, 10);
            if (ok)
                tokens = value;
            else
                OnError(tr("Failed to parse Token Balance [%1]").arg(text));
        } else if (top == QLatin1String("AccountEmailAddress")) {
            // Sent while reading, so it comes before PointBalanceReceived, once for each text run
            // of the element.
            emit AccountEmailReceived(text);
        }
    };
    XmlReader reader(ReplyBody(), ReplyTextBound());
    QStack<QString> stack;
    (void)ReadElements(reader, stack, handlers);
    // Sent even after errors, with the balances read so far.
    emit PointBalanceReceived(points, tokens);
}

// --- MigrateRequest -----------------------------------------------------------

MigrateRequest::MigrateRequest(ShardTransferChoices* choices, const QString& subscription,
    const QString& account, const QString& ticket, QObject* parent)
    : CorvaneTransferServiceRequest(TransferSoap::ActionUri(QStringLiteral("Migrate")), parent),
      m_pChoices(choices),
      m_subscription(subscription),
      m_account(account),
      m_ticket(ticket)
{
    LogLifetime("MigrateRequest::MigrateRequest", GetAction());
}

MigrateRequest::~MigrateRequest()
{
    LogLifetime("MigrateRequest::~MigrateRequest", GetAction());
}

QString MigrateRequest::BuildEnvelope(const QString& ticketText) const
{
    // Without choices, both world names and the character list are empty in the envelope.
    const ShardInfo* source = m_pChoices != nullptr ? m_pChoices->GetSourceShard() : nullptr;
    const ShardInfo* destination = m_pChoices != nullptr ? m_pChoices->GetDestShard() : nullptr;
    const QString indent15(15, QLatin1Char(' '));

    QString accountData;
    // When false the account line stays empty; its indent and line break are still written.
    if (m_pChoices != nullptr && m_pChoices->GetTransferAccountData())
        accountData = QStringLiteral("<tur:Account>true</tur:Account>");
    QString characters;
    if (m_pChoices != nullptr && !m_pChoices->GetCharacters().isEmpty()) {
        characters = indent15 + QStringLiteral("<tur:Characters>\n");
        // One arr:string per character in the choices' order; a null entry gives an empty Iid
        // element.
        for (const CharacterInfo* character : m_pChoices->GetCharacters()) {
            characters += QString(20, QLatin1Char(' ')) + QStringLiteral("<arr:string>") +
                GlsSoap::Escape(character != nullptr ? character->GetIid() : QString()) +
                QStringLiteral("</arr:string>\n");
        }
        characters += QStringLiteral("\n") + indent15 + QStringLiteral("</tur:Characters>");
    }

    // dat, tur and arr are declared because the request fields, the transfer items and the Iid
    // array use them.
    return EnvelopeStartTag({{"dat", &TransferSoap::DataContractsNamespace},
               {"tur", &TransferSoap::EntitiesNamespace}, {"arr", &TransferSoap::ArraysNamespace}}) +
        QStringLiteral("\n"
                       "   <soapenv:Header/>\n"
                       "   <soapenv:Body>\n"
                       "      <tem:Migrate>\n"
                       "         <tem:request>\n"
                       "            <dat:Account>") +
        GlsSoap::Escape(m_account) + QStringLiteral("</dat:Account>\n            <dat:GlsTicket>") +
        ticketText + QStringLiteral("</dat:GlsTicket>\n            <dat:Language>") +
        GlsSoap::Escape(LocaleManager::GetLanguageCode(LocaleManager::GetCurrentLocale())) +
        QStringLiteral("</dat:Language>\n            <dat:SourceShard>") +
        GlsSoap::Escape(source != nullptr ? source->GetName() : QString()) +
        QStringLiteral("</dat:SourceShard>\n            <dat:Subscription>") +
        GlsSoap::Escape(m_subscription) +
        QStringLiteral("</dat:Subscription>\n            <dat:TargetShard>") +
        GlsSoap::Escape(destination != nullptr ? destination->GetName() : QString()) +
        QStringLiteral("</dat:TargetShard>\n"
                       "            <dat:TransferItems>\n") +
        indent15 + accountData + QLatin1Char('\n') + characters + QLatin1Char('\n') +
        QStringLiteral("            </dat:TransferItems>\n"
                       "         </tem:request>\n"
                       "      </tem:Migrate>\n"
                       "   </soapenv:Body>\n"
                       "</soapenv:Envelope>\n");
}

QByteArray MigrateRequest::CreateEnvelope()
{
    // The log gets the envelope with the ticket masked: it is a credential.
    qDebug().noquote() << QStringLiteral("MigrateRequest::CreateEnvelope> ") +
            BuildEnvelope(QStringLiteral("********"));
    // The envelope is built twice from the choices as they are now. The mask needs no escaping;
    // the real ticket does.
    return BuildEnvelope(GlsSoap::Escape(m_ticket)).toUtf8();
}

void MigrateRequest::ParseReply()
{
    // answered: a SuccessfullyQueued text was seen; failed: HasError reported a failure. Either
    // one suppresses the closing error.
    bool answered = false;
    bool failed = false;
    ElementHandlers handlers;
    handlers.method = "MigrateRequest::ParseReply";
    handlers.popCondition = kPopCondition;
    handlers.onText = [&](const QString& top, const QString& text) {
        if (top == QLatin1String("HasError")) {
            if (text != QLatin1String("false")) {
                failed = true;
                OnError(text);
            }
        } else if (top == QLatin1String("SuccessfullyQueued")) {
            answered = true;
            // Only exactly "true" counts as queued: "True" sends MigrationQueued(false) followed
            // by an error.
            const bool queued = text == QLatin1String("true");
            emit MigrationQueued(queued);
            if (!queued)
                OnError(tr("Failed to queue transfer."));
        }
    };
    XmlReader reader(ReplyBody(), ReplyTextBound());
    QStack<QString> stack;
    (void)ReadElements(reader, stack, handlers);
    // A reply that does not say the order was queued did not queue it.
    if (!answered && !failed)
        OnError(tr("Failed to queue transfer."));
}
