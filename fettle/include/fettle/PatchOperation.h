#pragma once
// PatchOperation: the step of a patch operation that failed, passed by value
// as the second argument of IFettleEventSink::OnError. Hosts only report the
// value; they never branch on it.
//
//   value  step                                    strings of the same OnError
//   0      none in particular (the dat-file        empty, empty, empty
//          manager's calls)
//   1      download of a file                      name, URL, path written to
//   2      decryption of a downloaded file         name, source, destination
//   3      deletion of a file the list removes     name, source, destination
//   4      applying a file; in dat patching,       name, source, destination
//          fetching or storing an iteration        (iteration: name, URL, name)

#include <cstdint>

enum PatchOperation : uint32_t {
    PatchOperation_None = 0,
    PatchOperation_Download = 1,
    PatchOperation_Decrypt = 2,
    PatchOperation_Delete = 3,
    PatchOperation_Apply = 4,
};
static_assert(sizeof(PatchOperation) == 4);
