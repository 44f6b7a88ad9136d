#pragma once
// The result codes of the online engine and the patch client, and their names
// for logs and console output.
//
// The system's own codes live in facility 4:
//   bit 31       severity (1 failure)
//   bits 16-30   facility, 4
//   bits 12-15   family: 1 client (OEC_), 2 server (OES_), 3 XML-RPC parse and
//                transfer library, 4 HTTP status, 0xF patch (PATCH_E_)
//   bits 0-11    number within the family; success codes of families 1 and 2
//                count from 0x101, failure codes from 1.
// The standard Windows codes (S_OK, E_FAIL...) are platform/Types.h's.

#include "corelib/CoreString.h"

#include <platform/Types.h>

#include <cstdint>

// Client and server success codes.
inline constexpr HRESULT OEC_S_ASYNCCALLPENDING = MakeHResult(0x00041101u);
inline constexpr HRESULT OEC_S_GRACEFULDISCONNECTFAILED = MakeHResult(0x00041102u);
inline constexpr HRESULT OEC_S_NOTCONNECTED = MakeHResult(0x00041103u);
inline constexpr HRESULT OES_S_ASYNCCALLPENDING = MakeHResult(0x00042101u);

// Client failure codes.
inline constexpr HRESULT OEC_E_NOTCONNECTED = MakeHResult(0x80041001u);
inline constexpr HRESULT OEC_E_CONNECTIONINPROGRESS = MakeHResult(0x80041002u);
inline constexpr HRESULT OEC_E_CONNECTIONFAILED = MakeHResult(0x80041003u);
inline constexpr HRESULT OEC_E_ALREADYINITIALIZED = MakeHResult(0x80041004u);
inline constexpr HRESULT OEC_E_NOTINITIALIZED = MakeHResult(0x80041005u);
inline constexpr HRESULT OEC_E_NETVERSIONMISMATCH = MakeHResult(0x80041006u);
inline constexpr HRESULT OEC_E_DISCONNECTIONINPROGRESS = MakeHResult(0x80041007u);
inline constexpr HRESULT OEC_E_BADNETWORKCONFIGURATION = MakeHResult(0x80041008u);
inline constexpr HRESULT OEC_E_ALREADYCONNECTED = MakeHResult(0x80041009u);
inline constexpr HRESULT OEC_E_NOCREDENTIALS = MakeHResult(0x8004100Au);
inline constexpr HRESULT OEC_E_NOMULTIPLEINSTANCES = MakeHResult(0x8004100Bu);
inline constexpr HRESULT OEC_E_INIFILENOTFOUND = MakeHResult(0x8004100Cu);
inline constexpr HRESULT OEC_E_INISECTIONNOTFOUND = MakeHResult(0x8004100Du);
inline constexpr HRESULT OEC_E_AUTHENTICATIONFAILED = MakeHResult(0x8004100Eu);
inline constexpr HRESULT OEC_E_PROTOCOLERROR = MakeHResult(0x8004100Fu);
inline constexpr HRESULT OEC_E_UNABLETOAUTHENTICATE = MakeHResult(0x80041010u);
inline constexpr HRESULT OEC_E_BADREGISTRATIONDATA = MakeHResult(0x80041011u);
inline constexpr HRESULT OEC_E_CONNECTIONTIMEDOUT = MakeHResult(0x80041012u);

// Server failure codes and the XML-RPC parse code. The client raises none of
// them; they arrive in server replies or coincide with transport codes.
inline constexpr HRESULT OES_E_DATABASE_GENERIC = MakeHResult(0x80042001u);
inline constexpr HRESULT OES_E_DATABASE_NOCONNECTION = MakeHResult(0x80042002u);
inline constexpr HRESULT OES_E_DATABASE_COMMANDFAILED = MakeHResult(0x80042003u);
inline constexpr HRESULT OES_E_XMLRPC_NOHANDLER = MakeHResult(0x80042004u);
inline constexpr HRESULT OES_E_XMLRPC_MISSINGPARAMETER = MakeHResult(0x80042005u);
inline constexpr HRESULT OES_E_XMLRPC_BADPARAMETER = MakeHResult(0x80042006u);
inline constexpr HRESULT OES_E_XMLRPC_NOPAYLOAD = MakeHResult(0x80042007u);
inline constexpr HRESULT OES_E_XMLRPC_GENERIC = MakeHResult(0x80042008u);
inline constexpr HRESULT OES_E_INTERNAL_BADCONTEXT = MakeHResult(0x80042009u);
inline constexpr HRESULT OE_E_XMLRPC_BADPARSE = MakeHResult(0x80043001u);

// HTTP status codes: (status of 300 or more: 0x80044000, else 0x00044000) + status.
inline constexpr HRESULT OES_S_HTTP_STATUS_CONTINUE = MakeHResult(0x00044064u);
inline constexpr HRESULT OES_S_HTTP_STATUS_SWITCH_PROTOCOLS = MakeHResult(0x00044065u);
inline constexpr HRESULT OES_S_HTTP_STATUS_OK = MakeHResult(0x000440C8u);
inline constexpr HRESULT OES_S_HTTP_STATUS_CREATED = MakeHResult(0x000440C9u);
inline constexpr HRESULT OES_S_HTTP_STATUS_ACCEPTED = MakeHResult(0x000440CAu);
inline constexpr HRESULT OES_S_HTTP_STATUS_PARTIAL = MakeHResult(0x000440CBu);
inline constexpr HRESULT OES_S_HTTP_STATUS_NO_CONTENT = MakeHResult(0x000440CCu);
inline constexpr HRESULT OES_S_HTTP_STATUS_RESET_CONTENT = MakeHResult(0x000440CDu);
inline constexpr HRESULT OES_S_HTTP_STATUS_PARTIAL_CONTENT = MakeHResult(0x000440CEu);
inline constexpr HRESULT OES_S_HTTP_STATUS_WEBDAV_MULTI_STATUS = MakeHResult(0x000440CFu);

inline constexpr HRESULT OES_E_HTTP_STATUS_AMBIGUOUS = MakeHResult(0x8004412Cu);
inline constexpr HRESULT OES_E_HTTP_STATUS_MOVED = MakeHResult(0x8004412Du);
inline constexpr HRESULT OES_E_HTTP_STATUS_REDIRECT = MakeHResult(0x8004412Eu);
inline constexpr HRESULT OES_E_HTTP_STATUS_REDIRECT_METHOD = MakeHResult(0x8004412Fu);
inline constexpr HRESULT OES_E_HTTP_STATUS_NOT_MODIFIED = MakeHResult(0x80044130u);
inline constexpr HRESULT OES_E_HTTP_STATUS_USE_PROXY = MakeHResult(0x80044131u);
inline constexpr HRESULT OES_E_HTTP_STATUS_REDIRECT_KEEP_VERB = MakeHResult(0x80044133u);
inline constexpr HRESULT OES_E_HTTP_STATUS_BAD_REQUEST = MakeHResult(0x80044190u);
inline constexpr HRESULT OES_E_HTTP_STATUS_DENIED = MakeHResult(0x80044191u);
inline constexpr HRESULT OES_E_HTTP_STATUS_PAYMENT_REQ = MakeHResult(0x80044192u);
inline constexpr HRESULT OES_E_HTTP_STATUS_FORBIDDEN = MakeHResult(0x80044193u);
inline constexpr HRESULT OES_E_HTTP_STATUS_NOT_FOUND = MakeHResult(0x80044194u);
inline constexpr HRESULT OES_E_HTTP_STATUS_BAD_METHOD = MakeHResult(0x80044195u);
inline constexpr HRESULT OES_E_HTTP_STATUS_NONE_ACCEPTABLE = MakeHResult(0x80044196u);
inline constexpr HRESULT OES_E_HTTP_STATUS_PROXY_AUTH_REQ = MakeHResult(0x80044197u);
inline constexpr HRESULT OES_E_HTTP_STATUS_REQUEST_TIMEOUT = MakeHResult(0x80044198u);
inline constexpr HRESULT OES_E_HTTP_STATUS_CONFLICT = MakeHResult(0x80044199u);
inline constexpr HRESULT OES_E_HTTP_STATUS_GONE = MakeHResult(0x8004419Au);
inline constexpr HRESULT OES_E_HTTP_STATUS_LENGTH_REQUIRED = MakeHResult(0x8004419Bu);
inline constexpr HRESULT OES_E_HTTP_STATUS_PRECOND_FAILED = MakeHResult(0x8004419Cu);
inline constexpr HRESULT OES_E_HTTP_STATUS_REQUEST_TOO_LARGE = MakeHResult(0x8004419Du);
inline constexpr HRESULT OES_E_HTTP_STATUS_URI_TOO_LONG = MakeHResult(0x8004419Eu);
inline constexpr HRESULT OES_E_HTTP_STATUS_UNSUPPORTED_MEDIA = MakeHResult(0x8004419Fu);
inline constexpr HRESULT OES_E_HTTP_STATUS_RETRY_WITH = MakeHResult(0x800441C1u);
inline constexpr HRESULT OES_E_HTTP_STATUS_SERVER_ERROR = MakeHResult(0x800441F4u);
inline constexpr HRESULT OES_E_HTTP_STATUS_NOT_SUPPORTED = MakeHResult(0x800441F5u);
inline constexpr HRESULT OES_E_HTTP_STATUS_BAD_GATEWAY = MakeHResult(0x800441F6u);
inline constexpr HRESULT OES_E_HTTP_STATUS_SERVICE_UNAVAIL = MakeHResult(0x800441F7u);
inline constexpr HRESULT OES_E_HTTP_STATUS_GATEWAY_TIMEOUT = MakeHResult(0x800441F8u);
inline constexpr HRESULT OES_E_HTTP_STATUS_VERSION_NOT_SUP = MakeHResult(0x800441F9u);

// Patch codes.
inline constexpr HRESULT PATCH_E_GENERIC = MakeHResult(0x8004F000u);
inline constexpr HRESULT PATCH_E_HASH = MakeHResult(0x8004F003u);
inline constexpr HRESULT PATCH_E_CONFIG_SOURCE = MakeHResult(0x8004F005u);
inline constexpr HRESULT PATCH_E_CONFIG_PROP = MakeHResult(0x8004F006u);
inline constexpr HRESULT PATCH_E_CONFIG_HASH = MakeHResult(0x8004F007u);
inline constexpr HRESULT PATCH_E_CONFIG_DB = MakeHResult(0x8004F008u);
inline constexpr HRESULT PATCH_E_CONFIG_AUDIT = MakeHResult(0x8004F009u);
inline constexpr HRESULT PATCH_E_INVALIDPRODUCTCODE = MakeHResult(0x8004F00Cu);
inline constexpr HRESULT PATCH_E_METHOD_UNAVAILABLE = MakeHResult(0x8004F00Du);
inline constexpr HRESULT PATCH_E_OBSOLETE_KVXFETTLE = MakeHResult(0x8004F00Fu);

// The message router's codes (facility 0x196). resultCodeName knows none of
// them.
inline constexpr HRESULT OER_E_NOSERVICE = MakeHResult(0x81960001u); // no service for the destination
inline constexpr HRESULT OER_E_SERVICEIDTAKEN = MakeHResult(0x81960002u); // another service holds the id
inline constexpr HRESULT OER_E_PARENTALREADYSET = MakeHResult(0x81960003u);
inline constexpr HRESULT OER_E_PAYLOADREFUSED = MakeHResult(0x81960005u); // the message factory's refusal
inline constexpr HRESULT OER_S_NOMATCH = MakeHResult(0x01960003u); // a broadcast matched no service
inline constexpr HRESULT OER_S_PARTIALDELIVERY = MakeHResult(0x01960004u);
inline constexpr HRESULT OER_S_SUPERSEDED = MakeHResult(0x01960005u); // a queued message was kept instead

// Codes made at run time by the HTTP client. None has a name of its own;
// resultCodeName prints a value that coincides with a named code under that
// name (transfer error 1 is OE_E_XMLRPC_BADPARSE).
[[nodiscard]] constexpr HRESULT HResultFromHttpStatus(uint32_t status) noexcept
{
    return MakeHResult((status >= 300 ? 0x80044000u : 0x00044000u) + status);
}
[[nodiscard]] constexpr HRESULT HResultFromTransferError(uint32_t error) noexcept
{
    return MakeHResult(0x80043000u + error);
}
[[nodiscard]] constexpr HRESULT HResultFromTransferMultiError(uint32_t error) noexcept
{
    return MakeHResult(0x80042000u + error);
}

// The code's name and value, "E_FAIL(0x80004005)", for the codes above and
// the twelve standard ones; "Unknown result code: 0x8004f00e" (eight
// lower-case hexadecimal digits) for any other value.
CoreString resultCodeName(HRESULT hr);

// What the command-line patcher prints for a code: a name, the value and a
// text, "E_FAIL(0x80004005): Unspecified failure", for every code the online
// engine, the patch client and the dat library return. Codes made at run
// time get the name of their family with the number they carry and the
// text of their source: "OE_E_TRANSFER(18)(0x80043012): Transferred a
// partial file" (libcurl's text), "OES_E_HTTP_STATUS(416)(0x800441a0): HTTP
// status 416", "HRESULT_FROM_WIN32(183)(0x800700b7): Cannot create a file
// when that file already exists."; the decryption failure 0x8004F00E is
// PATCH_E_DECRYPT. A named code that is also a run-time code (transfer
// error 1 is OE_E_XMLRPC_BADPARSE) keeps its name and gets both texts. Any
// other value: resultCodeName's unknown-code text.
CoreString resultCodeText(HRESULT hr);
