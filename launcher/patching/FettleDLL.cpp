/*
 * Wraps the patch client library behind bool-returning calls. LoadDLL loads the library by
 * absolute path, asks its factory for one IFettle object and starts a 100 ms timer that calls
 * UseTime. InitFettle then attaches the two sinks and pushes the proxy, throttle, product,
 * language and folder settings. Each request method checks that a client exists, forwards one
 * call, and turns a failing HRESULT into a translated text; the real outcome arrives later through
 * the sinks while the timer pumps. The destructor unwinds in reverse order: abort, disconnect,
 * stop the pump, release the client, then the sinks.
 */
#include "patching/FettleDLL.h"

#include "core/Config.h"
#include "core/LauncherUtils.h"
#include "core/LocaleManager.h"
#include "core/UserSettings.h"
#include "fettle/FettleExports.h"
#include "patching/FettleSinks.h"

#include <corelib/ModuleInfo.h>
#include <online/ResultCodes.h>
#include <platform/ModuleNames.h>

#include <QDebug>
#include <QDir>
#include <QLocale>

#include <string>

namespace {

// The UTF-16 text of s for the client; valid while s lives.
const char16_t* Wide(const QString& s)
{
    // QString stores 16-bit units, so the cast only relabels its buffer. The pointer goes stale as
    // soon as s is changed, not only when s is destroyed.
    return reinterpret_cast<const char16_t*>(s.utf16());
}

// As Wide, but null for an empty text.
const char16_t* WideOrNull(const QString& s)
{
    // isEmpty is true for a null QString as well as an empty one, so both become nullptr.
    return s.isEmpty() ? nullptr : Wide(s);
}

// Where the patch client library lives: the program's folder, under the
// platform's name for "fettle".
QString FettleLibraryPath()
{
    // The file name comes from the platform table. It is resolved against the absolute form of
    // Config::GetConfigDir, so QLibrary is never handed a relative name.
    const char* file = platform::ModuleFileName(platform::kFettleModuleName);
    return QDir(Config::GetConfigDir().absolutePath()).absoluteFilePath(QString::fromUtf8(file));
}

} // namespace

FettleDLL::FettleDLL(QObject* parent) : QObject(parent), m_library(this), m_pumpTimer(this)
{
    // Registering here means HRESULT and PatchOperation can cross queued connections before any
    // signaller has been made.
    RegisterFettleMetaTypes();
    // Only the interval is set here; the timer starts in LoadDLL, and only once a client exists.
    m_pumpTimer.setInterval(100);
}

FettleDLL::~FettleDLL()
{
    if (m_pFettle != nullptr) {
        // The running operation is stopped and the client disconnected while the client is still
        // alive. The Disconnect answer is ignored because the client is released next regardless.
        m_pFettle->AbortPatch();
        (void)m_pFettle->Disconnect();
    }
    m_pumpTimer.stop();
    // Nulling the pointer makes UseTime and every request method see no client from here on.
    if (m_pFettle != nullptr) {
        m_pFettle->Release();
        m_pFettle = nullptr;
    }
    // The sinks go after the client, which may still call them while it ends.
    if (m_pResultSink != nullptr)
        m_pResultSink->Release();
    // Each pointer is nulled even when it was already null, so the members end in the same state
    // either way.
    m_pResultSink = nullptr;
    if (m_pEventSink != nullptr)
        m_pEventSink->Release();
    m_pEventSink = nullptr;
}

bool FettleDLL::LoadDLL(QString& error)
{
    // A second call skips loading and client creation, so one FettleDLL never holds two clients.
    if (!m_library.isLoaded()) {
        // By absolute path only: a bare name would let the loader find a
        // library through LD_LIBRARY_PATH or the current folder.
        m_library.setFileName(FettleLibraryPath());
        if (!m_library.load()) {
            qWarning() << "FettleDLL::LoadDLL - failed to load library!  err: " << m_library.errorString();
            error = tr("Failed to load fettle [%1]").arg(m_library.errorString());
            (void)m_library.unload();
            return false;
        }
        // resolve gives null when the symbol is missing. The cast only reinterprets the generic
        // function pointer as the factory's signature.
        const auto create = reinterpret_cast<CreateFettleFn>(m_library.resolve(kCreateFettleExport));
        if (create == nullptr) {
            qWarning() << "FettleDLL::LoadDLL - failed to resolve CreateFettle! symbol: "
                       << kCreateFettleExport;
            error = tr("Could not resolve CreateFettle");
            (void)m_library.unload();
            return false;
        }
        void* client = nullptr;
        // Only the object counts: a factory may report a failure and still
        // hand one out, and that one is used.
        (void)create(&client, &IID_IFettle, 0);
        m_pFettle = static_cast<IFettle*>(client);
        if (m_pFettle == nullptr) {
            qWarning() << "FettleDLL::LoadDLL - failed to resolve create patch client!";
            error = tr("Failed to create Fettle");
            (void)m_library.unload();
            return false;
        }
        // Qt::UniqueConnection prevents a second timer-to-UseTime link, which would pump the
        // client twice per tick.
        connect(&m_pumpTimer, &QTimer::timeout, this, &FettleDLL::UseTime, Qt::UniqueConnection);
        m_pumpTimer.start();
    }
    // This runs on every successful call, including calls where the library was already loaded.
    for (const std::string& name : LoadedModuleBaseNames())
        m_loadedModules.append(QString::fromStdString(name));
    return true;
}

bool FettleDLL::InitFettle()
{
    // Without a client, the sinks are not made and no setting is sent.
    if (m_pFettle == nullptr)
        return false;
    // Sinks are made only while both pointers are null. A refused Initialize resets both to null,
    // so a later call retries with fresh sinks.
    if (m_pResultSink == nullptr && m_pEventSink == nullptr) {
        // Each new sink starts with one reference, and that reference is FettleDLL's.
        m_pResultSink = new FettleAsyncResultSink;
        m_pEventSink = new FettleEventSink;
        const HRESULT hr = m_pFettle->Initialize(m_pResultSink, m_pEventSink, nullptr, nullptr);
        if (FAILED(hr)) {
            // This drops FettleDLL's reference; a sink is deleted only once no other holder is
            // left.
            m_pResultSink->Release();
            m_pResultSink = nullptr;
            m_pEventSink->Release();
            m_pEventSink = nullptr;
            return false;
        }
    }

    // The setters' results are not looked at: a setting the client refuses
    // shows up as the failure of the operation that needs it.
    switch (UserSettings::GetHttpProxyAccess()) {
    // Mode 3 sends the proxy and bypass texts, and also credentials when authentication is on and
    // a user name is set. Mode 1 is sent with no texts, and any other mode sends no proxy call at
    // all.
    case 3: {
        const QString proxy = UserSettings::GetHttpProxy();
        const QString bypass = UserSettings::GetHttpProxyBypass();
        (void)m_pFettle->SetProxy(3, Wide(proxy), Wide(bypass));
        const QString user = UserSettings::GetHttpProxyUsername();
        if (UserSettings::GetHttpProxyAuthenticate() && !user.isEmpty()) {
            const QString password = UserSettings::GetHttpProxyPassword();
            (void)m_pFettle->SetProxyCredentials(Wide(user), Wide(password));
        }
        break;
    }
    case 1: (void)m_pFettle->SetProxy(1, nullptr, nullptr); break;
    default: break;
    }

    // The throttle goes through the same path as the settings slot, so setup and later changes
    // send identical values.
    OnDownloadThrottleChanged();

    const QString product = Config::GetGameName();
    m_pFettle->SetProductCode(Wide(product));

    // Any English locale, whatever its country, sends the word "English"; every other language
    // sends LocaleManager's language code.
    const QString language = QLocale(LocaleManager::GetCurrentLanguage()).language() == QLocale::English
        ? QStringLiteral("English")
        : LocaleManager::GetCurrentLanguageCode();
    m_pFettle->SetLanguage(Wide(language));

    // The working folders, made or found without following a link; one that
    // is refused (a link there, or one that cannot be made) is never handed
    // on, and the patch client is not set up.
    const std::optional<QDir> temp = Config::GetTempDir();
    // All three folders are checked before any folder setter runs. The proxy, throttle, product
    // and language already sent stay applied when this returns false.
    if (!temp)
        return false;
    const std::optional<QDir> forward = Config::GetForwardDir();
    if (!forward)
        return false;
    const std::optional<QDir> backup = Config::GetBackupDir();
    if (!backup)
        return false;
    // The QStrings from absolutePath below are temporaries that live until the end of each call
    // statement, which is long enough for Wide's pointer.
    const QString application = Config::GetCurrentDirNative();
    (void)m_pFettle->SetApplicationDirectory(Wide(application));
    (void)m_pFettle->SetTempDirectory(Wide(temp->absolutePath()));
    (void)m_pFettle->SetForwardDirectory(Wide(forward->absolutePath()));
    (void)m_pFettle->SetBackupDirectory(Wide(backup->absolutePath()));
    return true;
}

// Returns true on failure, so callers read the call as an error branch. error is left untouched on
// success.
bool FettleDLL::FailedCall(HRESULT hr, const char* operation, QString& error) const
{
    if (SUCCEEDED(hr))
        return false;
    // For example: "FettleDLL::CheckProduct failed [" followed by HResultToUserText's text and
    // "]".
    error = tr("%1 failed [%2]").arg(QString::fromLatin1(operation), HResultToUserText(hr));
    return true;
}

bool FettleDLL::ConnectToPatchServer(const QString& host, int port, QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::ConnectToPatchServer"))
        return false;
    // Connect takes narrow text, so the host is converted to UTF-8. narrowHost keeps that buffer
    // alive for the duration of the call.
    const std::string narrowHost = host.toStdString();
    const HRESULT hr = m_pFettle->Connect(narrowHost.c_str(), static_cast<uint32_t>(port));
    if (FailedCall(hr, "FettleDLL::ConnectToPatchServer", error)) {
        qWarning() << "FettleDLL::ConnectToPatchServer - Failed to connect to patch server!";
        qWarning() << "\terr:" << error;
        return false;
    }
    return true;
}

bool FettleDLL::CheckProduct(QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::CheckProduct"))
        return false;
    if (FailedCall(m_pFettle->CheckProduct(0), "FettleDLL::CheckProduct", error)) {
        qWarning() << "FettleDLL::CheckProduct - Failed!  err:" << error;
        return false;
    }
    return true;
}

bool FettleDLL::PatchProduct(QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::PatchProduct"))
        return false;
    if (FailedCall(m_pFettle->PatchProduct(), "FettleDLL::PatchProduct", error)) {
        qWarning() << "FettleDLL::PatchProduct - Failed to patch product!  err:" << error;
        return false;
    }
    return true;
}

bool FettleDLL::IsRenewerNeeded()
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::IsRenewerNeeded"))
        return false;
    // Any nonzero answer counts as needed.
    return m_pFettle->IsRenewerNeeded() != 0;
}

bool FettleDLL::SetupRenewer(const QString& statusText, const QString& postPatchCommand, QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::SetupRenewer"))
        return false;
    // Both texts live until the call has returned.
    const HRESULT hr = m_pFettle->SetupRenewer(WideOrNull(statusText), WideOrNull(postPatchCommand));
    if (FailedCall(hr, "FettleDLL::SetupRenewer", error)) {
        qWarning() << "FettleDLL::SetupRenewer - failed!";
        qWarning() << "\terr:" << error;
        return false;
    }
    return true;
}

bool FettleDLL::CheckDatFiles(bool forwardPatches, bool highDetail, QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::CheckDatFiles"))
        return false;
    (void)m_pFettle->UseTime();
    const HRESULT hr = m_pFettle->CheckDatFiles(forwardPatches ? 1 : 0, highDetail ? 1 : 0);
    // These known codes are tested before the generic FAILED check. That check would otherwise
    // catch them too and give only the generic text.
    if (hr == PATCH_E_OBSOLETE_KVXFETTLE) {
        error = tr("KVXFettle DLL needs to be upgraded before proceeding.");
        return false;
    }
    if (hr == E_FAIL) {
        error = tr("The request could not be sent");
        return false;
    }
    if (hr == E_UNEXPECTED) {
        error = tr("A patch download is already in progress");
        return false;
    }
    if (FAILED(hr)) {
        // This uses its own "Failed." wording rather than FailedCall's.
        error = tr("%1 Failed. [%2]").arg(QStringLiteral("FettleDLL::CheckDatFiles"), HResultToUserText(hr));
        return false;
    }
    return true;
}

bool FettleDLL::PatchDatFiles(QString& error)
{
    if (!LauncherAssert(m_pFettle, "FettleDLL::PatchDatFiles"))
        return false;
    if (FailedCall(m_pFettle->PatchDatFiles(), "FettleDLL::PatchDatFiles", error)) {
        qWarning() << "FettleDLL::PatchDatFiles - Failed!";
        qWarning() << "\terr:" << error;
        return false;
    }
    return true;
}

bool FettleDLL::Disconnect()
{
    if (m_pFettle == nullptr)
        return false;
    // True means only that the client accepted the request.
    return SUCCEEDED(m_pFettle->Disconnect());
}

FettleAsyncResultSinkSignaler* FettleDLL::GetResultSinkSignaler() const
{
    return m_pResultSink != nullptr ? m_pResultSink->GetSignaler() : nullptr;
}

FettleEventSinkSignaler* FettleDLL::GetEventSinkSignaler() const
{
    return m_pEventSink != nullptr ? m_pEventSink->GetSignaler() : nullptr;
}

void FettleDLL::UseTime()
{
    if (m_pFettle != nullptr)
        (void)m_pFettle->UseTime();
}

void FettleDLL::OnDownloadThrottleChanged()
{
    if (m_pFettle == nullptr)
        return;
    const int rate = UserSettings::GetThrottleDownloadRate();
    const bool on = UserSettings::GetThrottleDownload() && rate > 0;
    // Shifting by 10 multiplies by 1024, so a rate of 50 sends 51200. Throttling switched off, or
    // a rate of 0 or less, sends 0.
    m_pFettle->SetDownloadThrottle(on ? static_cast<uint32_t>(rate) << 10 : 0);
}
