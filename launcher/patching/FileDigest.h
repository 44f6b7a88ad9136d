#pragma once
// MD5 and SHA-256 of bytes fed in order, through OpenSSL's libcrypto (EVP),
// which uses the processor's hash instructions where it has them: the
// launcher hashes gigabytes (the full-client join, raw downloads, installer
// checks), and the hash sets the pace there.
//
// Contract:
// - One object hashes one stream; it is not shared between threads.
// - Only the kinds asked for at construction are computed; a result of a
//   kind not asked for is empty.
// - Add() may be called any number of times; the first Md5Hex()/Sha256Hex()
//   ends the stream (later Add() calls are ignored, later results repeat).
// - Results are lower-case hexadecimal; empty when libcrypto failed.

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_md_ctx_st;
struct evp_md_st;

class FileDigest {
public:
    // Kinds (a bit set).
    static constexpr int kMd5 = 1;
    static constexpr int kSha256 = 2;
    // Read size of ReadFile and FileSha256Hex: large enough that system calls
    // cost little beside the hash, small enough to stay in the cache.
    static constexpr qint64 kReadBlock = 256 * 1024;

    explicit FileDigest(int kinds);
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    void Add(const char* data, qint64 size);
    // Feeds the bytes of the open descriptor `fd` from `offset` on (pread,
    // so the descriptor's position stays): `length` of them, or all up to
    // the file's end when `length` is negative. False when the file cannot
    // be read or ends before `length` bytes.
    [[nodiscard]] bool AddFromFile(int fd, qint64 offset, qint64 length);
    [[nodiscard]] QByteArray Md5Hex();
    [[nodiscard]] QByteArray Sha256Hex();

    // The SHA-256 of a whole file; empty when it cannot be read.
    [[nodiscard]] static QByteArray FileSha256Hex(const QString& path);
    // The same for the file open at `fd`, read from its start.
    [[nodiscard]] static QByteArray Sha256HexOf(int fd);

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    using Context = std::unique_ptr<evp_md_ctx_st, ContextFree>;

    void Finish();
    // A context for `md`, or none when `md` is null; clears m_ok on failure.
    Context Begin(const evp_md_st* md);

    Context m_md5;
    Context m_sha256;
    bool m_ok = true;
    bool m_finished = false;
    QByteArray m_md5Hex;
    QByteArray m_sha256Hex;
    std::unique_ptr<char[]> m_block; // AddFromFile's buffer, made at first use
};
