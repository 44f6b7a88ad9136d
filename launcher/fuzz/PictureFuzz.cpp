// libFuzzer target: the picture door over arbitrary bytes. What the bytes say
// (PictureSize::Read) must never read past them; what it accepts it sizes at
// least as large as its width times its height; the door (PictureDoor::Decode,
// at most a million pixels) either decodes a picture no larger than that size
// or refuses it with a reason.

#include "core/PictureDoor.h"
#include "core/PictureSize.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const PictureSize::Result read = PictureSize::Read(bytes);
    if (read.ok != read.problem.isEmpty())
        std::abort();
    if (read.ok && (read.pixels < read.width * read.height || read.bytes.isEmpty()))
        std::abort();
    const PictureDoor::Decoded decoded = PictureDoor::Decode(bytes, 1 << 20);
    if (decoded.image.isNull() == decoded.problem.isEmpty())
        std::abort();
    if (!decoded.image.isNull() &&
        (decoded.image.width() > read.width || decoded.image.height() > read.height))
        std::abort();
    return 0;
}
