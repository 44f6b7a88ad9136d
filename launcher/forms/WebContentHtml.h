#pragma once
// The door of a peer's markup into the launcher's web views: what a news
// item's description (the news page and the alert dialogs) and an
// agreement's document may put before the web engine.
//
// The engine parses, styles and lays a page out on the GUI thread, in a time
// its markup decides: a style sheet of universal rules over a deep tree, a
// table of thousands of columns (the engine keeps a grid of rows times
// columns), a line of thousands of inline boxes, a list of thousands of
// items, text in scripts it shapes or lays out right to left. Each is
// seconds to minutes of a frozen window, well within the bytes a reply may
// hold. So the markup is read here (a tokenizer of our own, as HTML reads)
// and written again, and the engine is given only what that writes:
// - The elements the pages need (text structure, lists, tables, links,
//   pictures) and the attributes they need (a link's web or mail address, a
//   picture's web address and size, alignment, id, class, a tooltip). No
//   style of any kind (no <style>, style attribute or style sheet link), no
//   script, frame, form, object, media, inline graphics (svg, math, canvas),
//   nothing of a head; a dropped element's text stays unless it is content
//   no page shows (a script's, a style's, a title's, an inline graphic's).
// - Balanced, in the engine's own nesting rules: every element is closed
//   explicitly, before any element the engine's parser would close or
//   repair around it, so the tree the engine builds is the one written here
//   (the parser makes no element twice and moves none), its elements
//   counted here.
// - Within one budget per page (Budget), taken by every piece of the page in
//   turn: elements, nesting depth, cells of a table row, and the cost of its
//   text (each character of text and of a kept attribute's value costs 1, a
//   character where a line may end kBreakCost, a line of preformatted text
//   kLineCost more, a character in a script the engine shapes or lays out
//   right to left kComplexCost; a character reference what it stands for;
//   a character that continues a grapheme cluster, beyond its own cost, as
//   many as the characters already in the cluster, since the engine shapes
//   a cluster whole each time it measures a part of it);
//   inline elements at most kMaxInlineDepth in one another. Markup past the
//   budget is left out: the rest of the piece, and every piece after it (an
//   agreement's document is instead written plainly past the elements, and
//   refused whole past the text: see Document).
// At the budget's bounds the longest stall of the event loop stays well
// under a second (launcher_web_content).
//
// Character references are handed on as they are, outside the addresses
// (which are decoded, checked and written again): in text and in attribute
// values they only ever stand for characters.
//
// Qt Core only; any thread.

#include <QString>

class WebContentHtml {
public:
    // What a page may still take of peer markup.
    struct Budget {
        static constexpr int kMaxElements = 2048;
        static constexpr int kMaxDepth = 32;
        static constexpr int kMaxCells = 32;
        static constexpr qint64 kMaxTextCost = 256 * 1024;
        static constexpr int kComplexCost = 24;
        // What a character where a line may end costs (white space,
        // punctuation, symbols; each Chinese, Japanese or Korean character):
        // the engine lays out each line, in a box
        // too narrow for more than a word (a cell among many, a quotation
        // in a quotation...) one a word, at many times the cost of a letter.
        static constexpr int kBreakCost = 4;
        // What a line break in preformatted text costs beyond its character:
        // every one is a line (an empty one too), at some twenty times the
        // cost of a letter.
        static constexpr int kLineCost = 32;
        // How many inline elements (b, a, font...) may be open in one
        // another: each line of text in them is laid out as a box in a box
        // in a box..., one box each.
        static constexpr int kMaxInlineDepth = 6;

        int elements = kMaxElements;
        qint64 textCost = kMaxTextCost;
        // Whether something was left out for want of budget: no piece of the
        // page after that is taken.
        bool exhausted = false;
    };

    // `html`, part of a page's body (a news item's description), as the
    // engine may be given it within `budget`.
    [[nodiscard]] static QString Fragment(const QString& html, Budget& budget);

    // `text` as text in the page (every markup character escaped), cut where
    // `budget` ends.
    [[nodiscard]] static QString Text(const QString& text, Budget& budget);

    // `html`, a whole document (an agreement), as a page of its own: its
    // body's markup as Fragment writes it, in a document of ours in UTF-8
    // (the <meta> of its character set in its head). A document past the
    // budget's elements is written plainly instead: its text whole, in its
    // blocks (paragraphs, headings, items of lists, cells of tables, as far
    // as the elements go) without inline formatting or links, so that it is
    // shown whole however it is marked up; `plain` (if given) tells so.
    // `complete` (if given) tells whether its whole text fitted in `budget`
    // (no document is ever shown in part).
    [[nodiscard]] static QByteArray Document(
        const QString& html, Budget& budget, bool* complete = nullptr, bool* plain = nullptr);

    // What `text` costs of a budget (see above).
    static qint64 TextCost(QStringView text);
};
