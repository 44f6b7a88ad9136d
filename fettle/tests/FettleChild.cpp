// A fresh process for the contract cases that need the library's first
// CreateFettle of a process. Loads the library like a host and reports on
// stdout, one line per step:
//
//   fettle_child <library> logger <path>   XDG_DATA_HOME=<path> (a file): the
//       first CreateFettle; then <path> is replaced by a folder and
//       CreateFettle runs again. Prints "first 0x%08x", "second 0x%08x" and
//       "log yes|no" (Fettle.log under the folder).
//   fettle_child <library> fpu <folder>    XDG_DATA_HOME=<folder>: CreateFettle
//       with no crash feature switched off; prints "result 0x%08x",
//       "excepts %d" (fegetexcept) and "inf yes|no" (1.0/0.0).
//   fettle_child <library> apply <folder> <port> <app> <temp> <backup> <revert>
//       XDG_DATA_HOME=<folder>: a client as the launcher drives one, against
//       the patch server at 127.0.0.1:<port> for the product NIMRA with the
//       three folders: connects, checks, patches, and with <revert> 1 reverts
//       what it applied (RevertFilePatches). Prints "patched 0x%08x <n>" (the
//       patch's result and the files applied), "file <name> 0x%08x" for each
//       file's end and, with <revert>, "reverted 0x%08x"; "error <what>" when
//       a step did not answer. A test stops it at a stop point
//       (ELD_TEST_STOP_AT) to act as another writer.

#include "FettleTestSinks.h"

#include "fettle/FettleExports.h"
#include "fettle/IFettle.h"

#include "platform/Utf.h"

#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

int Fail(const char* what)
{
    std::printf("error %s\n", what);
    return 2;
}

HRESULT CreateAndRelease(CreateFettleFn create, uint32_t crashFeaturesOff)
{
    void* out = nullptr;
    const HRESULT hr = create(&out, &IID_IFettle, crashFeaturesOff);
    if (out)
        static_cast<IFettle*>(out)->Release();
    return hr;
}

// Pumps the client until `name` reached the result sink (a minute at most):
// its result, or false.
bool WaitForResult(
    IFettle* client, const fettle_test::RecordingResultSink& results, const char* name, HRESULT& result)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        client->UseTime();
        const std::vector<fettle_test::SinkCall> calls = results.CallsNamed(name);
        if (!calls.empty()) {
            result = calls.front().result;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::u16string Wide(const char* text)
{
    std::u16string wide;
    while (*text) {
        char16_t units[2];
        wide.append(units, utf::EncodeUtf16(utf::DecodeUtf8(text), units));
    }
    return wide;
}

std::string Narrow(const std::u16string& text)
{
    std::string narrow;
    for (const char16_t* at = text.c_str(); *at;) {
        char units[4];
        narrow.append(units, utf::EncodeUtf8(utf::DecodeUtf16(at), units));
    }
    return narrow;
}

int Apply(CreateFettleFn create, char** argv)
{
    const int port = std::atoi(argv[4]);
    const bool revert = std::strcmp(argv[8], "1") == 0;
    auto* results = new fettle_test::RecordingResultSink();
    auto* events = new fettle_test::RecordingEventSink();
    void* made = nullptr;
    if (create(&made, &IID_IFettle, 0x200) != S_OK || !made)
        return Fail("create");
    IFettle* client = static_cast<IFettle*>(made);
    if (client->Initialize(results, events, nullptr, nullptr) != S_OK)
        return Fail("initialize");
    client->SetProductCode(u"NIMRA");
    if (client->SetApplicationDirectory(Wide(argv[5]).c_str()) != S_OK ||
        client->SetTempDirectory(Wide(argv[6]).c_str()) != S_OK ||
        client->SetBackupDirectory(Wide(argv[7]).c_str()) != S_OK)
        return Fail("folders");
    HRESULT result = E_FAIL;
    if (FAILED(client->Connect("127.0.0.1", static_cast<uint32_t>(port))) ||
        !WaitForResult(client, *results, "OnConnectionResult", result) || FAILED(result))
        return Fail("connect");
    if (FAILED(client->CheckProduct(0)) || !WaitForResult(client, *results, "OnCheckProductResult", result) ||
        FAILED(result))
        return Fail("check");
    if (FAILED(client->PatchProduct()) || !WaitForResult(client, *results, "OnPatchProductResult", result))
        return Fail("patch");
    std::printf("patched 0x%08x %u\n", static_cast<uint32_t>(result),
        results->CallsNamed("OnPatchProductResult").front().numbers[0]);
    for (const fettle_test::SinkCall& end : events->CallsNamed("OnPatchEnd")) {
        std::printf("file %s 0x%08x\n", Narrow(end.texts[0]).c_str(), static_cast<uint32_t>(end.result));
    }
    if (revert)
        std::printf("reverted 0x%08x\n", static_cast<uint32_t>(client->RevertFilePatches()));
    std::fflush(stdout);
    client->Release();
    results->Release();
    events->Release();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return Fail("usage");
    const std::string mode = argv[2];
    const std::string path = argv[3];
    setenv("XDG_DATA_HOME", path.c_str(), 1);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return Fail("dlopen");
    auto create = reinterpret_cast<CreateFettleFn>(dlsym(library, kCreateFettleExport));
    if (!create)
        return Fail("dlsym");

    if (mode == "logger") {
        std::printf("first 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0x200)));
        std::fflush(stdout);
        if (unlink(path.c_str()) != 0 || mkdir(path.c_str(), 0755) != 0)
            return Fail("replace");
        std::printf("second 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0x200)));
        struct stat st;
        const bool log = stat((path + "/Eldavorn/Fettle.log").c_str(), &st) == 0 && S_ISREG(st.st_mode);
        std::printf("log %s\n", log ? "yes" : "no");
        return 0;
    }
    if (mode == "apply")
        return argc == 9 ? Apply(create, argv) : Fail("usage");
    if (mode == "fpu") {
        std::printf("result 0x%08x\n", static_cast<uint32_t>(CreateAndRelease(create, 0)));
        std::printf("excepts %d\n", fegetexcept());
        volatile double zero = 0.0;
        const double quotient = 1.0 / zero;
        std::printf("inf %s\n", std::isinf(quotient) ? "yes" : "no");
        return 0;
    }
    return Fail("mode");
}
