/*
 * Keeps the transfer order's texts and readiness in step with its stored choices: each setter
 * stores its value (the guarded ones return early on an equal value) and calls Update. Update
 * emits the four validity signals, then the summary and confirmation page rebuilt from the whole
 * state. Prices appear in the order's currency, which OnPointBalanceUpdate sets. The page is a
 * fixed template around definition lists whose texts are escaped, except the shared-items list,
 * which is itself HTML.
 */
#include "transfer/ShardTransferChoices.h"

#include "transfer/CharacterInfo.h"
#include "transfer/ShardInfo.h"

#include <QStringList>

namespace {

// Taken at program start, before any translator exists, so the text keeps
// its source form; the marker carries the translator comment.
struct {
    const char* source;
    const char* comment;
} const kSharedItems = QT_TRANSLATE_NOOP3("ShardTransferChoices",
    "<ul><li>Items in shared storage</li><li>Shared currencies (Marks, Veltrium Coints, "
    "etc.)</li><li>Wardrobe "
    "Contents</li><li>Auspex Points</li></ul>",
    "Used in the tooltip for shared items on select character stage and in the confirmation page.");
// Converted once from the marker's source text, so every call of GetSharedItemsText returns this
// same untranslated string.
const QString g_sharedItemsText = QString::fromUtf8(kSharedItems.source);

const char kPageTemplate[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
    "<html>\n"
    "  <head>\n"
    "    <meta name=\"qrichtext\" content=\"1\" />\n"
    "    <style>\n"
    "      dt   { color:#FFD100; font-weight: bold; }\n"
    "      dd,li{ color:#FFFFFF; font-size: 1.4em; margin:0; font-weight: bold; text-indent: 10px; }\n"
    "      body { background-color:black }\n"
    "    </style>\n"
    "  </head>\n"
    "  <body>%1</body>\n"
    "</html>\n";

// One "<dl>" with a title and one entry, both texts (escaped here).
QString DefinitionList(const QString& title, const QString& entry)
{
    return QStringLiteral("<dl><dt>") + title.toHtmlEscaped() + QStringLiteral("</dt><dd>") +
        entry.toHtmlEscaped() + QStringLiteral("</dd></dl>");
}

QString DisplayNameOr(const ShardInfo* world, const QString& fallback)
{
    return world != nullptr ? world->GetDisplayName() : fallback;
}

} // namespace

ShardTransferChoices::ShardTransferChoices(QObject* parent) : QObject(parent)
{
}

const QString& ShardTransferChoices::GetSharedItemsText()
{
    return g_sharedItemsText;
}

QString ShardTransferChoices::GetCostText(int cost, bool payWithTokens)
{
    // Zero is free in either currency; otherwise %n is replaced by the cost and the translation
    // picks the plural form for that number.
    if (cost == 0)
        return tr("FREE");
    if (!payWithTokens)
        return tr("%n NIMRA Point(s)", nullptr, cost);
    return tr("%n Transfer Token(s)", nullptr, cost);
}

QString ShardTransferChoices::GetTransferTypeText() const
{
    return m_transferType == Copy ? tr("copy") : tr("move");
}

QString ShardTransferChoices::GetItemsText() const
{
    QStringList items;
    // Shared items, when chosen, lead the list; e.g. shared items with characters Ana and Bo gives
    // "shared items, Ana, Bo".
    if (m_transferAccountData)
        items << tr("shared items");
    for (const CharacterInfo* character : m_characters)
        items << character->GetName();
    return items.join(QStringLiteral(", "));
}

QString ShardTransferChoices::GetActionString() const
{
    // One arg() call, so a name holding "%2" is not substituted again.
    return tr("%1 %2 from %3 to %4 for %5",
        "[move|copy] [list of things to transfer] from [source shard] to [destination shard] for [FREE|num "
        "nimra/qes points]")
        .arg(GetTransferTypeText(), GetItemsText(), DisplayNameOr(m_sourceShard, tr("???")),
            DisplayNameOr(m_destShard, tr("???")), GetCostText(m_cost));
}

QString ShardTransferChoices::GetConfirmationHtml() const
{
    // Names come from the service and texts from the translation (a file a
    // raw list may have written); escaped, so a "<" or "&" in one cannot
    // change the page. Ordinary names keep their bytes.
    QString body = QStringLiteral("<dl><dt>") + GetTransferTypeText().toUpper().toHtmlEscaped() +
        QStringLiteral(":</dt>");
    // The shared-items list is appended unescaped because it is itself an HTML list; it sits in
    // the same definition list as the characters.
    if (m_transferAccountData)
        body += QStringLiteral("<dd>") + tr("Shared Items").toHtmlEscaped() + QStringLiteral("</dd>") +
            g_sharedItemsText;
    for (const CharacterInfo* character : m_characters)
        body += QStringLiteral("<dd>") + character->GetName().toHtmlEscaped() + QStringLiteral("</dd>");
    body += QStringLiteral("</dl>");
    body += DefinitionList(tr("FROM WORLD:"), DisplayNameOr(m_sourceShard, QString()));
    body += DefinitionList(tr("TO WORLD:"), DisplayNameOr(m_destShard, QString()));
    body += DefinitionList(tr("COST:"), GetCostText(m_cost));
    return QString::fromLatin1(kPageTemplate).arg(body);
}

bool ShardTransferChoices::IsReadyToTransfer() const
{
    if (m_transferType != Copy && m_transferType != Move)
        return false;
    if (!m_transferAccountData && m_characters.isEmpty())
        return false;
    if (m_sourceShard == nullptr || m_destShard == nullptr)
        return false;
    // Only the balance in the order's currency counts: cost 3 with 5 points and 0 tokens is ready,
    // but once a balance of 5 points and 1 token arrives the order pays in tokens, and 1 < 3 is
    // not ready.
    return (m_payWithTokens ? m_tokenBalance : m_pointBalance) >= m_cost;
}

void ShardTransferChoices::SetTransferAccountData(bool transferAccountData)
{
    if (transferAccountData == m_transferAccountData)
        return;
    m_transferAccountData = transferAccountData;
    Update();
}

void ShardTransferChoices::SetSourceShard(ShardInfo* source)
{
    if (source == m_sourceShard)
        return;
    // A destination and price chosen for the previous source are dropped before the new source is
    // stored, so Update never reports the new source with the old destination.
    m_destShard = nullptr;
    m_cost = 0;
    m_sourceShard = source;
    Update();
}

void ShardTransferChoices::SetDestShard(ShardInfo* destination)
{
    if (destination == m_destShard)
        return;
    m_destShard = destination;
    Update();
}

void ShardTransferChoices::SetCost(int cost)
{
    if (cost == m_cost)
        return;
    m_cost = cost;
    Update();
}

void ShardTransferChoices::AddCharacter(CharacterInfo* character)
{
    m_characters.append(character);
    Update();
}

void ShardTransferChoices::RemoveCharacter(CharacterInfo* character)
{
    // No equality test here or in AddCharacter: every call re-emits all signals, even when removal
    // found nothing.
    m_characters.removeAll(character);
    Update();
}

void ShardTransferChoices::ClearSourceSelections()
{
    m_characters.clear();
    m_transferAccountData = false;
    Update();
}

void ShardTransferChoices::SetTransferType(ShardTransferChoices::TransferType type)
{
    if (type == m_transferType)
        return;
    m_transferType = type;
    Update();
}

void ShardTransferChoices::OnPointBalanceUpdate(int points, int tokens)
{
    m_pointBalance = points;
    m_tokenBalance = tokens;
    // The currency follows the latest balance each time, so a later balance with 0 tokens turns
    // the order back to points.
    m_payWithTokens = tokens > 0;
    Update();
}

// Stores the address only; it emits nothing and feeds neither readiness nor any text.
void ShardTransferChoices::OnAccountEmailRecieved(QString email)
{
    m_accountEmail = email;
}

void ShardTransferChoices::Update()
{
    emit CharacterSelectionValid(m_transferAccountData || !m_characters.isEmpty());
    emit SourceServerValid(m_sourceShard != nullptr);
    emit DestServerValid(m_destShard != nullptr);
    emit ReadyToTransfer(IsReadyToTransfer());
    const QString html = GetConfirmationHtml();
    const QString summary = tr("You have selected to %1.").arg(GetActionString());
    emit UpdatedActionString(summary, html);
}
