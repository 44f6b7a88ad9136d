/*
 * Turns HRESULTs into text for log lines. resultCodeName looks only at the build-time table in
 * InfoOf and gives "NAME(0x…)" or an unknown-code line. resultCodeText tries InfoOf first, then
 * the extra codes in ExtraInfoOf. It then fills in a missing name or text from the code's range:
 * libcurl easy and multi errors and HTTP statuses carry their number in the low 12 bits, and Win32
 * errors wrapped as HRESULT_FROM_WIN32 carry theirs in the low 16. When nothing names the code, it
 * falls back to resultCodeName.
 */
#include "online/ResultCodes.h"

#include <platform/Win32Error.h>

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace {

// Both pointers are null for a code not in the table, and callers test only name. Otherwise both
// point at string literals, so they stay valid after the call returns.
struct CodeInfo {
    const char* name;
    const char* text;
};

// The fixed set of named codes with their texts. A switch, so the set is
// fixed at build time and nothing is looked up at run time.
CodeInfo InfoOf(HRESULT hr) noexcept
{
// #code turns the constant's identifier into the name, so ELD_CODE(E_FAIL, …) yields the name
// "E_FAIL". The case label takes the constant's value, so two constants with the same value would
// not compile, as duplicate case labels.
#define ELD_CODE(code, text)                                                                                 \
    case code:                                                                                               \
        return CodeInfo                                                                                      \
        {                                                                                                    \
#code, text                                                                                      \
        }
    switch (hr) {
        ELD_CODE(S_OK, "Success");
        ELD_CODE(S_FALSE, "Success, with nothing to do");
        ELD_CODE(E_NOTIMPL, "Not implemented");
        ELD_CODE(E_NOINTERFACE, "No such interface");
        ELD_CODE(E_POINTER, "A pointer that must not be null was null");
        ELD_CODE(E_ABORT, "The operation was aborted");
        ELD_CODE(E_FAIL, "Unspecified failure");
        ELD_CODE(E_UNEXPECTED, "Unexpected failure: a call at the wrong time, or no file servers");
        ELD_CODE(E_ACCESSDENIED, "Access is denied");
        ELD_CODE(E_HANDLE, "The handle is invalid");
        ELD_CODE(E_OUTOFMEMORY, "Out of memory");
        ELD_CODE(E_INVALIDARG, "An invalid argument (an unsafe file name, or a link where a file belongs)");

        ELD_CODE(OEC_S_ASYNCCALLPENDING, "The call goes on; its result comes later");
        ELD_CODE(
            OEC_S_GRACEFULDISCONNECTFAILED, "The graceful disconnection failed; the connection was ended");
        ELD_CODE(OEC_S_NOTCONNECTED, "Not connected, so there was nothing to disconnect");
        ELD_CODE(OES_S_ASYNCCALLPENDING, "The server's call goes on; its result comes later");

        ELD_CODE(OEC_E_NOTCONNECTED, "Not connected to the server");
        ELD_CODE(OEC_E_CONNECTIONINPROGRESS, "A connection attempt is in progress");
        ELD_CODE(OEC_E_CONNECTIONFAILED, "The connection to the server failed");
        ELD_CODE(OEC_E_ALREADYINITIALIZED, "Already initialized");
        ELD_CODE(OEC_E_NOTINITIALIZED, "Not initialized");
        ELD_CODE(OEC_E_NETVERSIONMISMATCH, "The server speaks another protocol version");
        ELD_CODE(OEC_E_DISCONNECTIONINPROGRESS, "A disconnection is in progress");
        ELD_CODE(OEC_E_BADNETWORKCONFIGURATION, "No usable server address or port");
        ELD_CODE(OEC_E_ALREADYCONNECTED, "Already connected");
        ELD_CODE(OEC_E_NOCREDENTIALS, "No credentials were given");
        ELD_CODE(OEC_E_NOMULTIPLEINSTANCES, "Only one instance is allowed");
        ELD_CODE(OEC_E_INIFILENOTFOUND, "The settings file could not be read");
        ELD_CODE(OEC_E_INISECTIONNOTFOUND, "The settings file lacks its section");
        ELD_CODE(OEC_E_AUTHENTICATIONFAILED, "The server's authentication failed");
        ELD_CODE(OEC_E_PROTOCOLERROR, "A protocol error");
        ELD_CODE(OEC_E_UNABLETOAUTHENTICATE, "The server could not check the credentials");
        ELD_CODE(OEC_E_BADREGISTRATIONDATA, "Invalid registration data");
        ELD_CODE(OEC_E_CONNECTIONTIMEDOUT, "The connection attempt timed out");

        ELD_CODE(OES_E_DATABASE_GENERIC, "The server's database failed");
        ELD_CODE(OES_E_DATABASE_NOCONNECTION, "The server could not reach its database");
        ELD_CODE(OES_E_DATABASE_COMMANDFAILED, "A command of the server's database failed");
        ELD_CODE(OES_E_XMLRPC_NOHANDLER, "The server has no handler for the call");
        ELD_CODE(OES_E_XMLRPC_MISSINGPARAMETER, "The call lacks a parameter");
        ELD_CODE(OES_E_XMLRPC_BADPARAMETER, "The call has an invalid parameter");
        ELD_CODE(OES_E_XMLRPC_NOPAYLOAD, "The call has no payload");
        ELD_CODE(OES_E_XMLRPC_GENERIC, "The server failed to handle the call");
        ELD_CODE(OES_E_INTERNAL_BADCONTEXT, "An internal error of the server");
        ELD_CODE(OE_E_XMLRPC_BADPARSE, "A call or reply could not be parsed");

        ELD_CODE(OES_S_HTTP_STATUS_CONTINUE, "HTTP status 100");
        ELD_CODE(OES_S_HTTP_STATUS_SWITCH_PROTOCOLS, "HTTP status 101");
        ELD_CODE(OES_S_HTTP_STATUS_OK, "HTTP status 200");
        ELD_CODE(OES_S_HTTP_STATUS_CREATED, "HTTP status 201");
        ELD_CODE(OES_S_HTTP_STATUS_ACCEPTED, "HTTP status 202");
        ELD_CODE(OES_S_HTTP_STATUS_PARTIAL, "HTTP status 203");
        ELD_CODE(OES_S_HTTP_STATUS_NO_CONTENT, "HTTP status 204");
        ELD_CODE(OES_S_HTTP_STATUS_RESET_CONTENT, "HTTP status 205");
        ELD_CODE(OES_S_HTTP_STATUS_PARTIAL_CONTENT, "HTTP status 206");
        ELD_CODE(OES_S_HTTP_STATUS_WEBDAV_MULTI_STATUS, "HTTP status 207");

        ELD_CODE(OES_E_HTTP_STATUS_AMBIGUOUS, "HTTP status 300");
        ELD_CODE(OES_E_HTTP_STATUS_MOVED, "HTTP status 301: moved permanently (redirects are not followed)");
        ELD_CODE(OES_E_HTTP_STATUS_REDIRECT, "HTTP status 302: found elsewhere (redirects are not followed)");
        ELD_CODE(
            OES_E_HTTP_STATUS_REDIRECT_METHOD, "HTTP status 303: see other (redirects are not followed)");
        ELD_CODE(OES_E_HTTP_STATUS_NOT_MODIFIED, "HTTP status 304: not modified");
        ELD_CODE(OES_E_HTTP_STATUS_USE_PROXY, "HTTP status 305: use a proxy");
        ELD_CODE(OES_E_HTTP_STATUS_REDIRECT_KEEP_VERB,
            "HTTP status 307: temporary redirect (redirects are not followed)");
        ELD_CODE(OES_E_HTTP_STATUS_BAD_REQUEST, "HTTP status 400: bad request");
        ELD_CODE(OES_E_HTTP_STATUS_DENIED, "HTTP status 401: not authorized");
        ELD_CODE(OES_E_HTTP_STATUS_PAYMENT_REQ, "HTTP status 402: payment required");
        ELD_CODE(OES_E_HTTP_STATUS_FORBIDDEN, "HTTP status 403: forbidden");
        ELD_CODE(OES_E_HTTP_STATUS_NOT_FOUND, "HTTP status 404: not found");
        ELD_CODE(OES_E_HTTP_STATUS_BAD_METHOD, "HTTP status 405: method not allowed");
        ELD_CODE(OES_E_HTTP_STATUS_NONE_ACCEPTABLE, "HTTP status 406: not acceptable");
        ELD_CODE(OES_E_HTTP_STATUS_PROXY_AUTH_REQ, "HTTP status 407: proxy authentication required");
        ELD_CODE(OES_E_HTTP_STATUS_REQUEST_TIMEOUT, "HTTP status 408: request time-out");
        ELD_CODE(OES_E_HTTP_STATUS_CONFLICT, "HTTP status 409: conflict");
        ELD_CODE(OES_E_HTTP_STATUS_GONE, "HTTP status 410: gone");
        ELD_CODE(OES_E_HTTP_STATUS_LENGTH_REQUIRED, "HTTP status 411: length required");
        ELD_CODE(OES_E_HTTP_STATUS_PRECOND_FAILED, "HTTP status 412: precondition failed");
        ELD_CODE(OES_E_HTTP_STATUS_REQUEST_TOO_LARGE, "HTTP status 413: request too large");
        ELD_CODE(OES_E_HTTP_STATUS_URI_TOO_LONG, "HTTP status 414: address too long");
        ELD_CODE(OES_E_HTTP_STATUS_UNSUPPORTED_MEDIA, "HTTP status 415: unsupported media type");
        ELD_CODE(OES_E_HTTP_STATUS_RETRY_WITH, "HTTP status 449: retry with");
        ELD_CODE(OES_E_HTTP_STATUS_SERVER_ERROR, "HTTP status 500: internal server error");
        ELD_CODE(OES_E_HTTP_STATUS_NOT_SUPPORTED, "HTTP status 501: not implemented");
        ELD_CODE(OES_E_HTTP_STATUS_BAD_GATEWAY, "HTTP status 502: bad gateway");
        ELD_CODE(OES_E_HTTP_STATUS_SERVICE_UNAVAIL, "HTTP status 503: service unavailable");
        ELD_CODE(OES_E_HTTP_STATUS_GATEWAY_TIMEOUT, "HTTP status 504: gateway time-out");
        ELD_CODE(OES_E_HTTP_STATUS_VERSION_NOT_SUP, "HTTP status 505: HTTP version not supported");

        ELD_CODE(PATCH_E_GENERIC, "Unspecified patch failure");
        ELD_CODE(PATCH_E_HASH, "A downloaded or decrypted file does not match its digest");
        ELD_CODE(PATCH_E_CONFIG_SOURCE, "The patch server could not get a patch's source file");
        ELD_CODE(PATCH_E_CONFIG_PROP, "The patch server could not get a patch's prop file");
        ELD_CODE(PATCH_E_CONFIG_HASH, "The patch server could not get a patch's digest");
        ELD_CODE(PATCH_E_CONFIG_DB, "The patch server could not reach its database");
        ELD_CODE(PATCH_E_CONFIG_AUDIT, "The patch server's audit of its files failed");
        ELD_CODE(PATCH_E_INVALIDPRODUCTCODE, "The product code is invalid");
        ELD_CODE(PATCH_E_METHOD_UNAVAILABLE, "Dat file patching is not available on this patch server");
        ELD_CODE(PATCH_E_OBSOLETE_KVXFETTLE, "The dat library is too old for the data check");
    // An unlisted code gives two null pointers. resultCodeName then reports it as unknown, and
    // resultCodeText goes on to ExtraInfoOf.
    default: return CodeInfo{nullptr, nullptr};
    }
#undef ELD_CODE
}

// Codes named only here: the decryption failure, the message router's and
// the dat library's (kvxfettle/FettleResults.h, kvxfettle/DatErrors.h).
CodeInfo ExtraInfoOf(uint32_t value) noexcept
{
    // Reached only when InfoOf knows nothing of the code, so these literals are matched against
    // the unsigned bit pattern. The entries with the top bit clear are success codes, named here
    // as well.
    switch (value) {
    case 0x8004F00Eu: return {"PATCH_E_DECRYPT", "A forward copy could not be decrypted or expanded"};
    case 0x81960001u: return {"OER_E_NOSERVICE", "No service for the message's destination"};
    case 0x81960002u: return {"OER_E_SERVICEIDTAKEN", "Another service holds the id"};
    case 0x81960003u: return {"OER_E_PARENTALREADYSET", "The router already has a parent"};
    case 0x81960005u: return {"OER_E_PAYLOADREFUSED", "The message factory refused the payload"};
    case 0x01960003u: return {"OER_S_NOMATCH", "A broadcast matched no service"};
    case 0x01960004u: return {"OER_S_PARTIALDELIVERY", "Some services did not take the message"};
    case 0x01960005u: return {"OER_S_SUPERSEDED", "A queued message was kept instead"};
    case 0x81930001u: return {"E_KVXFETTLE_MISSING_LANGUAGE_DAT", "A language dat file is missing"};
    case 0x81930002u: return {"E_KVXFETTLE_MISSING_PORTAL_DAT", "The general dat file is missing"};
    case 0x81930003u:
        return {"E_KVXFETTLE_CORRUPT_DATA", "The dat files or the stored forward data are damaged"};
    case 0x81930004u: return {"E_KVXFETTLE_PURGE_FAILED", "A record an iteration removes is still there"};
    case 0x81930005u: return {"E_KVXFETTLE_SAVE_FAILED", "Data could not be stored in the dat files"};
    case 0x8D5C0381u: return {"E_KVXFETTLE_JOURNAL_REFUSED", "The dat journal could not be written"};
    case 0x8D5C0382u: return {"E_KVXFETTLE_JOURNAL_CANNOT_OPEN", "The dat journal cannot be opened"};
    case 0x8D5C0383u: return {"E_KVXFETTLE_JOURNAL_BAD", "The dat journal is damaged"};
    case 0x8D5C03E1u: return {"E_KVXFETTLE_JOURNAL_PENDING", "A dat journal is still pending"};
    case 0x8D5C03E7u: return {"E_KVXFETTLE_JOURNAL_MISSING", "A pending dat journal is missing"};
    default: return {nullptr, nullptr};
    }
}

// A system text without its line end.
std::string_view Trimmed(std::string_view text)
{
    // Drops every trailing newline, carriage return and period, in any mix, so "Access is
    // denied.\r\n" becomes "Access is denied". An empty text, or one made only of these
    // characters, comes back empty.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.remove_suffix(1);
    return text;
}

} // namespace

CoreString resultCodeName(HRESULT hr)
{
    // The unsigned copy gives %08x and the masks below the raw bit pattern, so a failure code
    // prints as eight hex digits with its top bit set.
    const uint32_t value = static_cast<uint32_t>(hr);
    // Only the main table counts here. A code known only to ExtraInfoOf or to a range in
    // resultCodeText still prints as unknown. For example, S_OK gives "S_OK(0x00000000)".
    if (const char* name = InfoOf(hr).name)
        return CoreString::Format("%s(0x%08x)", name, value);
    return CoreString::Format("Unknown result code: 0x%08x", value);
}

CoreString resultCodeText(HRESULT hr)
{
    const uint32_t value = static_cast<uint32_t>(hr);
    CodeInfo info = InfoOf(hr);
    // The main table wins over the extra one, so a value listed in both takes InfoOf's name and
    // text.
    if (!info.name)
        info = ExtraInfoOf(value);
    // An empty string stands for "not known yet". The range cases below fill in only what is still
    // empty, and an empty name at the end means nothing named the code.
    std::string name = info.name ? info.name : "";
    std::string text = info.text ? info.text : "";
    // Appends a piece of text, with "; " between it and any text already there. An empty piece
    // changes nothing.
    auto addText = [&](std::string_view more) {
        if (more.empty())
            return;
        if (!text.empty())
            text += "; ";
        text += more;
    };
    // The range's own number sits in the low 12 bits: a value of 0x80043007 gives 7.
    const uint32_t number = value & 0xFFFu;
    // libcurl's own text; a number it has none for (retired ones) is named.
    auto transferText = [&](std::string_view library) {
        // An empty library text, or one starting with "Unknown", is replaced by "transfer error
        // N", so the log still shows the number.
        if (library.empty() || library.starts_with("Unknown"))
            return "transfer error " + std::to_string(number);
        return std::string(library);
    };
    // Only the top 20 bits choose the range, so every low-12-bit number inside a range falls into
    // the same case.
    switch (value & 0xFFFFF000u) {
    case 0x80043000u: // a transfer error of libcurl
        // A table name is kept, and the libcurl text follows the table's own text, giving "table
        // text; as a transfer error: libcurl text". Without a table name, the number makes the
        // name, and the text, still empty, becomes the libcurl text alone.
        if (name.empty())
            name = "OE_E_TRANSFER(" + std::to_string(number) + ")";
        else
            addText("as a transfer error: ");
        text += transferText(curl_easy_strerror(static_cast<CURLcode>(number)));
        break;
    // The same steps for libcurl's multi interface, with curl_multi_strerror and a name of its
    // own.
    case 0x80042000u: // a multi-interface error of libcurl
        if (name.empty())
            name = "OE_E_TRANSFER_MULTI(" + std::to_string(number) + ")";
        else
            addText("as a transfer error: ");
        text += transferText(curl_multi_strerror(static_cast<CURLMcode>(number)));
        break;
    // HTTP statuses of either severity. A listed constant keeps its table name and text. Any other
    // code gets both from its number: 0x800441A2 becomes "OES_E_HTTP_STATUS(418)" with text "HTTP
    // status 418", and 0x000441A2 gets the OES_S form.
    case 0x80044000u:
    case 0x00044000u:
        if (name.empty()) {
            name = std::string((value & 0x80000000u) ? "OES_E" : "OES_S") + "_HTTP_STATUS(" +
                std::to_string(number) + ")";
            text = "HTTP status " + std::to_string(number);
        }
        break;
    default: break;
    }
    // Checked after the switch and independently of it. A failure in the Win32 facility carries
    // its Win32 code in the low 16 bits, so 0x80070002 with no table entry is named
    // "HRESULT_FROM_WIN32(2)".
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        if (name.empty())
            name = "HRESULT_FROM_WIN32(" + std::to_string(value & 0xFFFFu) + ")";
        const std::string_view system = Trimmed(platform::Win32ErrorText(value & 0xFFFFu));
        // Text already found in the tables wins. The system text is used only when there is no
        // text yet, and an empty system text becomes "Windows error N".
        if (text.empty())
            text = system.empty() ? "Windows error " + std::to_string(value & 0xFFFFu) : std::string(system);
    }
    // Nothing named the code, so the unknown-code line from resultCodeName is returned.
    if (name.empty())
        return resultCodeName(hr);
    // A name with no text prints as "NAME(0x…)", the same form resultCodeName uses.
    if (text.empty())
        return CoreString::Format("%s(0x%08x)", name.c_str(), value);
    return CoreString::Format("%s(0x%08x): %s", name.c_str(), value, text.c_str());
}
