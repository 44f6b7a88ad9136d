#pragma once
// A message carried inside an archive by reference: its 32-bit message type,
// then, for a message, its own serialisation as a length-prefixed buffer. The
// type 0 stands for no message. Reading makes the message through the message
// factory (COEMessageFactoryRegistry), so every type read must have a
// registered creator.

#include "corelib/CountedPtr.h"
#include "online/COEMessage.h"

#include "corelib/CArchive.h"

// Writes message (none: type 0 and nothing else), or reads one into message,
// which then holds the new message or none. A message that cannot serialise
// itself, a type without a creator (also logged at level 1), or bytes the
// message cannot read put the archive in error (E_FAIL) and leave no message
// when reading. False when the archive is in error afterwards.
[[nodiscard]] bool ArchiveMessageReference(CountedPtr<COEMessage>& message, CArchive& archive);
