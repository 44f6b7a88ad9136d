/*
 * Streams data through zlib in one direction chosen at construction, inflate or deflate, using a
 * zlib header and a 32 KiB window. Each Write pushes its input through Run, which loops over a
 * fixed output window and either hands each chunk to a caller's IZlibOutput or appends it to
 * m_output for TakeOutput. Finish runs a final Z_FINISH pass and then ends the zlib stream,
 * leaving the mode kModeNone. m_atEnd, once set by Z_STREAM_END, stops all further compression or
 * decompression work.
 */
#include "online/CZlibStream.h"

#include <cstring>
#include <new>
#include <zlib.h>

namespace {

constexpr int kWindowBits = 15; // zlib header, 32 KiB window

} // namespace

struct CZlibStream::State {
    z_stream stream{};
    std::unique_ptr<uint8_t[]> window; // made on first use
};

CZlibStream::CZlibStream() : CZlibStream(kModeInflate)
{
}

CZlibStream::CZlibStream(Mode mode) : m_state(std::make_unique<State>())
{
    int result = Z_STREAM_ERROR;
    if (mode == kModeInflate)
        result = inflateInit2(&m_state->stream, kWindowBits);
    else if (mode == kModeDeflate)
        result = deflateInit2(
            &m_state->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY);
    // A failed init leaves kModeNone, so every later Write returns E_UNEXPECTED and End frees
    // nothing.
    m_mode = result == Z_OK ? mode : kModeNone;
}

CZlibStream::~CZlibStream()
{
    End();
}

void CZlibStream::End() noexcept
{
    if (m_mode == kModeInflate)
        inflateEnd(&m_state->stream);
    else if (m_mode == kModeDeflate)
        deflateEnd(&m_state->stream);
    // Clearing the mode makes End and Complete idempotent: the destructor after a Finish calls no
    // zlib end function twice.
    m_mode = kModeNone;
}

bool CZlibStream::Append(const uint8_t* data, uint32_t size)
{
    if (size == 0)
        return true;
    const uint32_t old = m_output.Size();
    // The first test guards the sum against wrapping; for example, 0xFFFFFFF0 bytes held plus 0x20
    // more is refused instead of growing to 0x10.
    if (size > UINT32_MAX - old || !m_output.Grow(old + size))
        return false;
    std::memcpy(m_output.Data() + old, data, size);
    return true;
}

HRESULT CZlibStream::Write(const CBuffer& input)
{
    return Write(input.Data(), input.Size());
}

HRESULT CZlibStream::Write(const void* data, uint32_t size)
{
    if (m_mode == kModeNone)
        return E_UNEXPECTED;
    // A zero-size write is taken as a request to finish, so zlib gets Z_FINISH, but the stream is
    // not ended as it is in Finish.
    return Run(static_cast<const uint8_t*>(data), size, size == 0, nullptr);
}

HRESULT CZlibStream::Write(const void* data, uint32_t size, IZlibOutput& out)
{
    if (m_mode == kModeNone)
        return E_UNEXPECTED;
    return Run(static_cast<const uint8_t*>(data), size, size == 0, &out);
}

HRESULT CZlibStream::Run(const uint8_t* data, uint32_t size, bool finish, IZlibOutput* out)
{
    z_stream& stream = m_state->stream;
    // The window is allocated on the first run rather than in the constructor, and a failed
    // allocation is reported as E_OUTOFMEMORY.
    if (!m_state->window) {
        m_state->window.reset(new (std::nothrow) uint8_t[kWindow]);
        if (!m_state->window)
            return E_OUTOFMEMORY;
    }
    uint8_t* const window = m_state->window.get();
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = size;
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    // After Z_STREAM_END the loop is skipped entirely, so later runs produce nothing and return
    // S_OK.
    while (!m_atEnd) {
        stream.next_out = window;
        stream.avail_out = kWindow;
        const int result = m_mode == kModeInflate ? inflate(&stream, flush) : deflate(&stream, flush);
        const uint32_t produced = kWindow - stream.avail_out;
        if (out) {
            if (produced != 0) {
                const HRESULT taken = out->OnOutput(window, produced);
                if (FAILED(taken))
                    return taken;
            }
        } else if (!Append(window, produced)) {
            return E_OUTOFMEMORY;
        }
        if (result == Z_STREAM_END) {
            m_atEnd = true;
            break;
        }
        // No progress possible: all input used and nothing more to give out.
        // While finishing that means the stream ended early.
        if (result == Z_BUF_ERROR && produced == 0 && stream.avail_in == 0)
            return finish ? E_FAIL : S_OK;
        if (result < 0 || result == Z_NEED_DICT) // no preset dictionaries here
            return E_FAIL;
        // Without finishing, stop once the input is used and the window was
        // not filled (nothing is held back).
        if (!finish && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    // The input pointers are cleared so zlib keeps no pointer into the caller's data after Run
    // returns.
    stream.next_in = nullptr;
    stream.avail_in = 0;
    return S_OK;
}

HRESULT CZlibStream::Finish()
{
    return Complete(nullptr);
}

HRESULT CZlibStream::Finish(IZlibOutput& out)
{
    return Complete(&out);
}

HRESULT CZlibStream::Complete(IZlibOutput* out)
{
    if (m_mode == kModeNone)
        return S_FALSE;
    const HRESULT flushed = Run(nullptr, 0, true, out);
    // The zlib stream is ended even when the final run failed, so no state is held either way.
    const int ended = m_mode == kModeInflate ? inflateEnd(&m_state->stream) : deflateEnd(&m_state->stream);
    m_mode = kModeNone;
    if (FAILED(flushed))
        return flushed;
    // deflateEnd reports Z_DATA_ERROR when the stream was freed early; after
    // a complete finish it is Z_OK.
    return ended == Z_OK ? S_OK : E_FAIL;
}

void CZlibStream::TakeOutput(CBuffer& out)
{
    // m_output is reset explicitly so it is empty afterwards whatever the move left behind.
    out = std::move(m_output);
    m_output = CBuffer();
}
