/*
 * Computes MD5 and/or SHA-256 through OpenSSL EVP, with one context for each kind asked for. Add
 * feeds every context. AddFromFile reads a descriptor in kReadBlock chunks into a reused buffer
 * and passes them to Add. The first Md5Hex or Sha256Hex runs Finish once and caches the hex
 * strings. Any libcrypto failure clears m_ok, after which Add is ignored and the results stay
 * empty.
 */
#include "patching/FileDigest.h"

#include <QFile>

#include "platform/FdIo.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray Hex(const unsigned char* bytes, unsigned int size)
{
    // toHex gives lower-case hexadecimal, two characters per byte.
    return QByteArray(reinterpret_cast<const char*>(bytes), static_cast<int>(size)).toHex();
}

} // namespace

void FileDigest::ContextFree::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

FileDigest::Context FileDigest::Begin(const evp_md_st* md)
{
    // A kind not asked for gets no context, which is not a failure.
    if (md == nullptr)
        return nullptr;
    Context context(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        m_ok = false;
    return context;
}

FileDigest::FileDigest(int kinds)
    : m_md5(Begin((kinds & kMd5) != 0 ? EVP_md5() : nullptr)),
      m_sha256(Begin((kinds & kSha256) != 0 ? EVP_sha256() : nullptr))
{
}

FileDigest::~FileDigest() = default;

void FileDigest::Add(const char* data, qint64 size)
{
    // A size of zero or less feeds nothing.
    if (!m_ok || m_finished || size <= 0)
        return;
    const auto length = static_cast<size_t>(size);
    if (m_md5 != nullptr && EVP_DigestUpdate(m_md5.get(), data, length) != 1)
        m_ok = false;
    if (m_sha256 != nullptr && EVP_DigestUpdate(m_sha256.get(), data, length) != 1)
        m_ok = false;
}

bool FileDigest::AddFromFile(int fd, qint64 offset, qint64 length)
{
    if (m_block == nullptr)
        m_block = std::make_unique<char[]>(static_cast<size_t>(kReadBlock));
    const bool toEnd = length < 0;
    while (toEnd || length > 0) {
        const qint64 want = toEnd ? kReadBlock : qMin(length, kReadBlock);
        const ssize_t got = pread(fd, m_block.get(), static_cast<size_t>(want), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file is success only when reading to the end. With a length, a 6-byte file asked
        // for 10 bytes reads 6, then gets 0 and returns false.
        if (got == 0 && toEnd)
            return true;
        if (got <= 0)
            return false;
        Add(m_block.get(), got);
        offset += got;
        length -= got;
    }
    return true;
}

void FileDigest::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // EVP_MAX_MD_SIZE fits either digest, so one buffer serves both in turn.
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (m_md5 != nullptr && m_ok && EVP_DigestFinal_ex(m_md5.get(), bytes, &size) == 1)
        m_md5Hex = Hex(bytes, size);
    if (m_sha256 != nullptr && m_ok && EVP_DigestFinal_ex(m_sha256.get(), bytes, &size) == 1)
        m_sha256Hex = Hex(bytes, size);
}

QByteArray FileDigest::Md5Hex()
{
    Finish();
    return m_md5Hex;
}

QByteArray FileDigest::Sha256Hex()
{
    Finish();
    return m_sha256Hex;
}

QByteArray FileDigest::FileSha256Hex(const QString& path)
{
    // Only a regular file has a digest; opened without waiting, so a FIFO or
    // a device at the name never holds the launcher.
    const platform::UniqueFd file(platform::OpenRegularFileForReading(QFile::encodeName(path).constData()));
    // A descriptor below 0 means the file could not be opened as a regular file, and the result is
    // empty.
    return file.Get() < 0 ? QByteArray() : Sha256HexOf(file.Get());
}

QByteArray FileDigest::Sha256HexOf(int fd)
{
    if (fd < 0)
        return QByteArray();
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // a hint only
    FileDigest digest(kSha256);
    // Reads from offset 0 to the end with pread, so the descriptor's position is ignored and left
    // unchanged.
    if (!digest.AddFromFile(fd, 0, -1))
        return QByteArray();
    return digest.Sha256Hex();
}
