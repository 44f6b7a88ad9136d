#pragma once
// What the transfer data tests share: the XML fixtures of
// launcher/tests/data/transfer, a configuration read from one, a reader that
// hands a character reply to the configuration the way the character
// request does, single character records, and the English test translation.

#include "QtPrinters.h"
#include "TestApplication.h"
#include "core/XmlReader.h"
#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"
#include "transfer/ShardTransferChoices.h"
#include "transfer/ShardTransferConfig.h"

#include <QApplication>
#include <QFile>
#include <QStack>
#include <QTranslator>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The types the transfer signals carry, for QSignalSpy; also makes the
// test application.
inline void RegisterTransferTypes()
{
    TestApplication();
    qRegisterMetaType<CharacterInfo*>();
    qRegisterMetaType<ShardInfo*>();
    qRegisterMetaType<ShardTransferChoices::TransferType>();
}

inline QString TransferFixture(const QString& name)
{
    QFile file(QStringLiteral(ELD_TRANSFER_FIXTURE_DIR "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QString::fromUtf8(file.readAll());
}

inline std::unique_ptr<ShardTransferConfig> LoadTransferConfig(const QString& name)
{
    auto config = std::make_unique<ShardTransferConfig>();
    config->FromXML(TransferFixture(name));
    return config;
}

// Reads a GetAllCharacters reply as the character request does: per
// "CharactersOnShard", the world's name, its account flag and its
// "Character" records (those that fail to read are dropped), then
// SetCharacters and SetHasAccountData. `made` sees every record that was
// read, before it is handed over. Returns how many were read. Unless told
// the reply is damaged, a reader error fails the test.
inline int ApplyCharacterReply(ShardTransferConfig& config, const QString& reply,
    const std::function<void(CharacterInfo*)>& made = {}, bool damaged = false)
{
    XmlReader reader(reply, 1024 * 1024);
    QStack<QString> stack;
    QString world;
    bool hasAccountData = false;
    QList<CharacterInfo*> characters;
    int count = 0;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            stack.push(reader.name().toString());
            if (reader.name() == QLatin1String("CharactersOnShard")) {
                world.clear();
                hasAccountData = false;
                qDeleteAll(characters);
                characters.clear();
            } else if (reader.name() == QLatin1String("Character")) {
                if (std::unique_ptr<CharacterInfo> character = CharacterInfo::Read(reader, stack)) {
                    ++count;
                    if (made)
                        made(character.get());
                    characters.append(character.release());
                }
            }
        } else if (reader.isCharacters() && stack.size() >= 2) {
            if (stack.top() == QLatin1String("Name") && stack[stack.size() - 2] == QLatin1String("Shard"))
                world = reader.text().toString();
            else if (stack.top() == QLatin1String("HasAccountData"))
                hasAccountData = reader.text().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        } else if (reader.isEndElement() && !stack.isEmpty()) {
            if (stack.pop() == QLatin1String("CharactersOnShard")) {
                (void)config.SetCharacters(world, characters);
                (void)config.SetHasAccountData(world, hasAccountData);
                characters.clear();
            }
        }
    }
    // Records of a world the reply never closed belong to no one: freed here.
    qDeleteAll(characters);
    EXPECT_TRUE(damaged || !reader.hasError()) << reader.errorString().toStdString();
    return count;
}

// One record read from a "Character" element with these children; a null
// `saved` or `deleted` leaves that child out.
inline std::unique_ptr<CharacterInfo> MakeCharacter(const QString& name, const QString& iid,
    const QString& saved = QString(), const QString& deleted = QString())
{
    QString xml = QStringLiteral("<Character><Name>") + name.toHtmlEscaped() +
        QStringLiteral("</Name><Iid>") + iid.toHtmlEscaped() + QStringLiteral("</Iid>");
    if (!saved.isNull())
        xml += QStringLiteral("<SavedTimestamp>") + saved + QStringLiteral("</SavedTimestamp>");
    if (!deleted.isNull())
        xml += QStringLiteral("<Deleted>") + deleted + QStringLiteral("</Deleted>");
    xml += QStringLiteral("</Character>");
    XmlReader reader(xml, 1024 * 1024);
    reader.readNextStartElement();
    QStack<QString> stack;
    stack.push(reader.name().toString());
    std::unique_ptr<CharacterInfo> character = CharacterInfo::Read(reader, stack);
    EXPECT_NE(character, nullptr) << xml.toStdString();
    return character;
}

// Installs the English test translation of the transfer texts for its lifetime.
class TransferTranslation {
public:
    TransferTranslation()
    {
        RegisterTransferTypes();
        EXPECT_TRUE(m_translator.load(QStringLiteral(ELD_TRANSFER_QM)));
        QCoreApplication::installTranslator(&m_translator);
    }
    ~TransferTranslation() { QCoreApplication::removeTranslator(&m_translator); }
    TransferTranslation(const TransferTranslation&) = delete;
    TransferTranslation& operator=(const TransferTranslation&) = delete;

private:
    QTranslator m_translator;
};

// A test with config_cases.xml read, the reply characters_cases.xml applied
// and the English test translation installed.
class TransferCasesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config = LoadTransferConfig(QStringLiteral("config_cases.xml"));
        (void)ApplyCharacterReply(*m_config, TransferFixture(QStringLiteral("characters_cases.xml")));
    }

    ShardInfo* World(const char* name) const
    {
        return m_config->GetWorlds().value(QString::fromLatin1(name));
    }
    // The world's character at `index`, in the reply's order.
    CharacterInfo* Character(const char* world, int index) const
    {
        return World(world)->GetCharacters().value(index);
    }

    TransferTranslation m_translation;
    std::unique_ptr<ShardTransferConfig> m_config;
};
