#pragma once
// CZlibStream: zlib inflate or deflate of a stream fed in pieces (message
// payloads, compressed patch files). The format is a zlib stream with its
// header (window bits 15), not gzip. Output collects in a buffer that the
// caller takes with TakeOutput, or goes to an IZlibOutput piece by piece as
// it comes (at most kWindow bytes at a time), so that nothing grows with
// the size of what comes out.
//
//     CZlibStream inflater;                  // mode inflate, ready
//     inflater.Write(piece); ...             // as the pieces arrive
//     HRESULT hr = inflater.Finish();        // E_FAIL when the stream was cut short
//     inflater.TakeOutput(bytes);
//
// One thread at a time.

#include "corelib/CBuffer.h"

#include <platform/Types.h>

#include <cstdint>
#include <memory>

// Takes the output of a stream as it comes; a failure stops the stream and
// becomes the result of the Write or Finish that produced the piece.
class IZlibOutput {
public:
    [[nodiscard]] virtual HRESULT OnOutput(const uint8_t* data, uint32_t size) = 0;

protected:
    ~IZlibOutput() = default;
};

class CZlibStream {
public:
    // The most output that goes to an IZlibOutput at once.
    static constexpr uint32_t kWindow = 64 * 1024;

    enum Mode : uint32_t {
        kModeNone = 0, // construction failed or finished
        kModeDeflate = 1,
        kModeInflate = 2,
    };

    // An inflater.
    CZlibStream();
    // An inflater or a deflater (default compression level).
    explicit CZlibStream(Mode mode);
    ~CZlibStream();
    CZlibStream(const CZlibStream&) = delete;
    CZlibStream& operator=(const CZlibStream&) = delete;

    Mode GetMode() const noexcept { return m_mode; }
    // True once the end of the stream was reached.
    bool IsAtEnd() const noexcept { return m_atEnd; }

    // Feeds input through a kWindow-byte window, appending what comes out to
    // the output. Empty input means finish: the rest of the stream is
    // flushed until its end. E_UNEXPECTED in mode none; E_FAIL when the
    // library reports an error (damaged data, a stream that ends early when
    // finishing); E_OUTOFMEMORY; else S_OK. Input after the end of the
    // stream is ignored.
    [[nodiscard]] HRESULT Write(const CBuffer& input);
    [[nodiscard]] HRESULT Write(const void* data, uint32_t size);
    // Flushes (Write of empty input) and ends the stream; mode none after.
    // S_FALSE when already in mode none; E_FAIL when the flush or the end
    // call fails, so a stream cut short never counts as complete.
    [[nodiscard]] HRESULT Finish();
    // Write and Finish handing the output to out instead of collecting it.
    [[nodiscard]] HRESULT Write(const void* data, uint32_t size, IZlibOutput& out);
    [[nodiscard]] HRESULT Finish(IZlibOutput& out);
    // Moves the output collected so far into out.
    void TakeOutput(CBuffer& out);

private:
    [[nodiscard]] HRESULT Run(const uint8_t* data, uint32_t size, bool finish, IZlibOutput* out);
    [[nodiscard]] HRESULT Complete(IZlibOutput* out);
    [[nodiscard]] bool Append(const uint8_t* data, uint32_t size);
    void End() noexcept;

    struct State;
    std::unique_ptr<State> m_state;
    CBuffer m_output;
    Mode m_mode = kModeNone;
    bool m_atEnd = false;
};
