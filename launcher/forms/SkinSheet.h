#pragma once
// The skin's door. The skin (<lang>/<theme>.qss) is a file of the
// installation, which a raw-file list fetched over plain HTTP may have
// written, and Qt's style engine does what a style sheet says: it decodes
// every picture a url() names (once per widget when the picture is larger
// than the pixmap cache), sets any property a "qproperty-" names (a label's
// format, a tooltip, a picture), and sizes every widget and window by its
// lengths. So the sheet is read by a reader of its own and written again,
// and the engine is given only that:
// - rules: selectors of names, classes, object names, attributes,
//   pseudo-states and sub-controls with their combinators, each written
//   again from its parts; at-rules and anything the reader does not know
//   are left out (a rule whose selector it cannot read is left out whole,
//   as the engine would);
// - declarations of a property of plain letters, digits and dashes, whose
//   value holds only names, numbers, colours, strings without markup or
//   escapes, the colour and gradient functions, and pictures (url()): a
//   picture is a relative path inside the launcher's folder or a resource,
//   and its declaration is kept only when `PictureFor` gives a file in its
//   place (the skin's pictures go through the picture door first);
// - of the "qproperty-" declarations only a button's or a label's text (a
//   string without markup, in a rule whose every selector ends in a button or
//   a label: a field's text, the login's name or password, is the player's),
//   an alignment and two switches; no delay before the password field
//   hides what is typed;
// - lengths bounded by what they size (a widget's width and height, a font,
//   every other length), so that no window grows past a few thousand
//   pixels;
// - counts bounded (selectors, compound selectors in one, declarations,
//   the parts of a value): what is past a bound is left out.
// What was left out is listed (the first kMaxNotes). No state; any thread.

#include <QString>
#include <QStringList>

#include <functional>

class SkinSheet {
public:
    // The largest skin read (its file; a larger one is not read at all).
    static constexpr int kMaxBytes = 256 * 1024;
    // Selectors in the whole sheet: the engine matches each against every
    // widget it polishes.
    static constexpr int kMaxSelectors = 256;
    // Compound selectors in one selector ("A B > C" has three).
    static constexpr int kMaxCompounds = 4;
    // Declarations in the whole sheet, and parts of one declaration's value.
    static constexpr int kMaxDeclarations = 2048;
    static constexpr int kMaxValueParts = 64;
    // Characters of one string (a font's family, a text, an attribute's value).
    static constexpr int kMaxString = 256;
    // Lengths in pixels (a point is 4/3 of a pixel, an em or ex a font's
    // largest size): a widget's size and position, a font's size, and any
    // other length (padding, margins, borders, radii, spacing).
    static constexpr double kMaxSizePixels = 640;
    static constexpr double kMaxFontPixels = 32;
    static constexpr double kMaxLengthPixels = 32;
    // Any other number (a colour's part, a gradient's stop, a duration).
    static constexpr double kMaxNumber = 10000;
    // How many notes of what was left out are kept.
    static constexpr int kMaxNotes = 32;

    struct Written {
        QString sheet; // what the style engine is given
        int selectors = 0; // kept
        int declarations = 0; // kept
        QStringList notes; // what was left out, the first kMaxNotes ("line N: why")
        int left = 0; // how many pieces were left out in all
    };

    // Given a picture's reference as the sheet writes it (a relative path
    // beneath the launcher's folder, or ":/..."), the file the written sheet
    // names in its place, or an empty text to leave its declaration out.
    using PictureFor = std::function<QString(const QString& reference)>;

    [[nodiscard]] static Written Write(const QString& text, const PictureFor& picture);
};
