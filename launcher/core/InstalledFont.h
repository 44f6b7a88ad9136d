#pragma once
// The door of the installation's fonts (the buttons' font,
// <lang>/ButtonFont.<lang>.ttf). A raw-file list fetched over plain HTTP may
// have written the file, and the font engine takes whatever a font file
// says: a WOFF is inflated whole into memory at the size its header claims
// (a 1.5 MB one under the font's name: +1.6 GB), and a colour font's glyphs
// are pictures decoded at their own size. So the file is read as a regular
// file of at most kMaxBytes and checked for what its name says it is before
// the font engine sees a byte:
// - one TrueType or OpenType font (the sfnt versions 00010000, 'true' and
//   'OTTO'), not a collection, a WOFF or WOFF2, a Type 1 font or anything
//   else;
// - at most kMaxTables tables, each a tag of printable ASCII lying wholly
//   within the file;
// - the tables a font needs (head with its magic number, maxp of at least
//   one glyph, cmap, hhea, hmtx, name, and outlines: glyf with loca, or
//   CFF or CFF2);
// - none of the tables that hold pictures or drawings (sbix, CBDT, CBLC,
//   SVG, COLR, CPAL): a button's font needs none;
// - 16 to 16,384 units to its em, and what sizes a text within kMaxEms ems:
//   each glyph's advance (hmtx), the widest (hhea), the ascent, descent and
//   line gap (hhea, and OS/2's as the font engine may read them instead),
//   the bounding box of all glyphs (head). A font of 16 units to the em
//   whose glyphs were 65,535 units wide made each character 4,096 ems, a
//   button's text hundreds of thousands of pixels wide, and the window as
//   wide as its widest text (a skin may name the font for every widget).
// Add then loads each glyph as the font engine does (unhinted) and refuses
// the font when one lies more than kMaxEms ems from its origin: an outline
// is not bound by the metrics (glyphs of 128 ems under metrics of one, named
// by the skin for every widget: +758 MB, 3.4 s held, each glyph drawn and
// cached as a picture of thousands of pixels a side).
// A font that passes is handed to the font engine (never by its path) as
// Written writes it: the tables a font needs to draw plain text, without
// those that move, add or join glyphs (GPOS, GSUB, kern, morx, trak and the
// other layout and variation tables: a pair's kerning alone may be 32,767
// units) or give sizes of their own (hdmx, vmtx, bitmaps), so what is
// checked is what is read.

#include <QByteArray>
#include <QString>

namespace installed_font {

// A font of this size holds every glyph of a script of thousands of
// characters; the font engine keeps two copies and reads every table as it
// loads it (a font of 32 MiB: +90 MB, 450 ms).
inline constexpr qint64 kMaxBytes = qint64{16} * 1024 * 1024;
inline constexpr int kMaxTables = 128;
// The most ems a glyph's advance or a line's ascent, descent or gap may be:
// the widest glyph of the system's fonts is 3.6 ems (a mathematical one).
inline constexpr int kMaxEms = 4;

// Why `bytes` are not a font the launcher loads; an empty text when they
// are. No state; any thread.
[[nodiscard]] QString Problem(const QByteArray& bytes);

// A font that passes the checks (Problem is empty) written again with only
// the tables a font needs to draw plain text (see above), each where a new
// table directory says. No state; any thread.
[[nodiscard]] QByteArray Written(const QByteArray& bytes);

// Adds the font file at `path` to the application's fonts when it passes
// the checks above (its glyphs' too, as Written writes it): its id in QFontDatabase, or -1 (with a warning
// naming the file and why). GUI thread.
[[nodiscard]] int Add(const QString& path);

} // namespace installed_font
