#pragma once
// A small libcurl client for the operator's tests: one easy handle whose
// requests reuse its connection, and the reply with its headers. Also a raw
// socket that has sent a GET, for faults a client library would hide.

#include "testsupport/TestOperator.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace operator_test {

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // of the final response
    long newConnections = 0;
    size_t maxBody =
        static_cast<size_t>(-1); // the body is cut here and the transfer ended (CURLE_WRITE_ERROR)

    std::string Header(std::string_view name) const
    {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0)
                return v;
        }
        return "<none>";
    }
};

// One libcurl easy handle. Requests on one Client reuse its connection, as
// the product's transfers do.
class Client {
public:
    Client() : m_curl(curl_easy_init(), &curl_easy_cleanup) { }

    Reply Get(const std::string& url, const std::vector<std::string>& headers = {})
    {
        return Perform("GET", url, headers, "");
    }

    // Later replies keep at most `bytes` of their body: the client stops
    // reading there and ends the transfer.
    void SetMaxBody(size_t bytes) { m_maxBody = bytes; }

    // `caFile`: the only CA trusted for HTTPS ("" keeps libcurl's default).
    Reply Perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
        const std::string& body, const std::string& caFile = "")
    {
        CURL* curl = m_curl.get();
        curl_easy_reset(curl); // keeps the open connection
        Reply reply;
        reply.maxBody = m_maxBody;
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
        for (const std::string& header : headers)
            list.reset(curl_slist_append(list.release(), header.c_str()));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 20000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Client::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
        if (!caFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        } else if (method != "GET") {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        reply.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.newConnections);
        return reply;
    }

private:
    static size_t OnBody(char* data, size_t size, size_t count, void* user)
    {
        auto* reply = static_cast<Reply*>(user);
        const size_t room = reply->maxBody - reply->body.size();
        reply->body.append(data, std::min(room, size * count));
        return size * count <= room ? size * count : 0;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* reply = static_cast<Reply*>(user);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            reply->headers.clear(); // a new response (after "100 Continue")
        } else if (size_t colon = line.find(':'); colon != std::string::npos) {
            size_t value = line.find_first_not_of(' ', colon + 1);
            reply->headers.emplace_back(
                line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
        }
        return size * count;
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> m_curl;
    size_t m_maxBody = static_cast<size_t>(-1);
};

// A socket connected to `op` that has sent "GET <path>" with the header lines
// `extra` (each ending in CRLF) and read nothing yet; -1 on failure.
inline int SendRawGet(
    const testsupport::TestOperator& op, const std::string& path, const std::string& extra = "")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(op.Port());
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace operator_test
