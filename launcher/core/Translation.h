#pragma once
// The door of the installation's translations (<lang>/Launcher_<lang>.qm,
// <lang>/qt_<lang>.qm and the catalogues the latter names). A raw-file list
// fetched over plain HTTP may have written them, and what a translation
// holds reaches every widget: a rich label or a tooltip lays out any markup
// it is given and loads what the markup names (an <img> of a 35-byte GIF in
// a data: address: a gigabyte decoded on the GUI thread), and Qt's reader
// of a compiled translation takes its offsets and lengths as they stand,
// loads the catalogues it names from any path, and looks a text up through
// every message of its hash. So:
//
// TranslationFile::Read reads a compiled translation by a reader of its own
// and writes it again: its messages, each record read to its end within the
// file (every length even and inside the record, only the tags Qt reads),
// the hash table sorted, each entry naming a record and at most
// kMaxSameHash entries of one hash, each record of at most kMaxParts parts,
// each translation of at most kMaxTranslationBytes
// (Qt reads a record part by part at each look-up its hash leads to: one of
// four megabytes of empty parts, named eight times by the hash of every
// text, made each look-up read the file eight times over), the plural rules
// checked as Qt checks them. Anything else is left out (the contexts' table is only Qt's way to
// a quick miss; the language); the catalogues a file depends on are handed
// back by name (each a plain file name, at most kMaxDependencies), for the
// translator to load through this door, one level deep. A file past
// kMaxBytes or kMaxMessages is refused.
//
// ScreenedTranslator holds what Read wrote and screens each translation it
// gives out: a translation is one only when its markup is its source's own
// (each '<' in it opens a tag that stands in the source text as it is: the
// launcher's own markup, never a peer's), it is at most kMaxGrowth times as
// long as its source and kMaxExtra more, and none of its grapheme clusters
// is longer than kMaxCluster characters. Any other translation is taken as
// none (the source text is shown; a warning once per text). Qt Core only;
// Read any thread, the translator as Qt's translators are.

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <memory>
#include <vector>

class TranslationFile {
public:
    static constexpr qint64 kMaxBytes = qint64{4} * 1024 * 1024;
    static constexpr int kMaxMessages = 32768;
    static constexpr int kMaxSameHash = 8;
    // A source, a context, a comment and a translation for each plural form
    // (Qt's languages have at most six), with room to spare.
    static constexpr int kMaxParts = 16;
    // The bytes of one translation (16,384 characters; the longest of Qt's own
    // is a few thousand): Qt makes a text of the translation a look-up finds,
    // whether it is used or not (one of 4 MiB that every text's hash named
    // held the options dialog 2.7 s in the sanitized build, 143 ms in the
    // normal one).
    static constexpr int kMaxTranslationBytes = 32768;
    static constexpr int kMaxDependencies = 32;
    static constexpr int kMaxNumerusRules = 256; // bytes

    struct Read {
        bool ok = false;
        QString problem; // why it was refused; empty when ok
        QByteArray written; // what Qt's reader is given
        int messages = 0;
        QStringList dependencies; // the catalogues it names, in order
    };

    [[nodiscard]] static Read Check(const QByteArray& bytes);
};

class ScreenedTranslator : public QTranslator {
    Q_OBJECT
public:
    // A translation's length: at most kMaxGrowth times its source's and
    // kMaxExtra more (German, a long one, is at most twice and one more); a
    // grapheme cluster in it at most kMaxCluster
    // characters.
    static constexpr int kMaxGrowth = 2;
    static constexpr int kMaxExtra = 32;
    static constexpr int kMaxCluster = 16;

    explicit ScreenedTranslator(QObject* parent = nullptr);
    ~ScreenedTranslator() override;

    // Loads the compiled translation at `path` (a regular file of at most
    // TranslationFile::kMaxBytes) through TranslationFile::Check, and the
    // catalogues it names from its folder (which may name none), all of them
    // together at most twice kMaxBytes as written. False,
    // with `problem`, when any is missing or refused: the translator is then
    // empty. What was loaded before is replaced either way.
    bool Load(const QString& path, QString* problem = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
        int n = -1) const override;
    bool isEmpty() const override;

    // Whether `translation` may stand for `source` (see above).
    [[nodiscard]] static bool Acceptable(const QString& source, const QString& translation);

private:
    bool LoadOne(const QString& path, bool dependency, QString* problem);

    // The bytes each of Qt's translators reads (the file's own, then each
    // catalogue's), kept while they read them.
    std::vector<QByteArray> m_written;
    std::vector<std::unique_ptr<QTranslator>> m_dependencies;
    mutable QMutex m_mutex;
    mutable QSet<QString> m_refused; // warned about
};
