/*
 * Finds the router's WAN connection service over UPnP and sends it commands. discoverIGD
 * multicasts a search, takes the description's URL from the reply, fetches it and picks out a
 * service with its control URL. The resulting IGDService is what soap, and through it
 * externalIPAddress and deletePortMapping, post to. HTTP requests go through http, which works on
 * a queue of its own and posts the answer to the caller's queue. Both the description and the
 * control URL must lie on the gateway itself, since text from the network decides where the next
 * request goes.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <array>
#include <cerrno>

#include "platform/system/host_helpers.h"
#include "traversal/queue_release.h"
#include "traversal/remote_net.h"

namespace kv::traversal::RemoteNet {

namespace {

// findIGDService tries these in order, so a router offering several gets the newer IP service
// first and the PPP one last.
constexpr std::array<std::string_view, 3> kServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
constexpr const char* kMulticastGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for the negative values a plain char can hold for
    // non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string xmlEscaped(std::string_view s) {
    std::string out;
    // One pass over the input, so the ampersands written here are not escaped a second time.
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view text, std::string_view open,
                                        std::string_view close) {
    auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(start, end - start);
}

// User-info counts against: "http://name@gateway/" would carry a login to the router that the
// description, not this computer, chose.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    // port(80) makes a URL without a port equal to one that spells out 80.
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(80) == b.port(80) &&
           a.userInfo().isEmpty() && b.userInfo().isEmpty();
}

// Invalid UTF-8 replaced, as every text from the router is read.
std::string utf8(ByteView bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size()))
        .toStdString();
}

struct HttpAnswer {
    int status = 0;
    Bytes body;
};

// One request through a manager of its own on a per-call queue: no redirects, `kHttpTimeout`,
// and an answer longer than `limit` is an error.
void http(Scheduler& scheduler, QByteArray method, QUrl url,
          std::vector<std::pair<QByteArray, QByteArray>> headers, QByteArray body,
          std::size_t limit, Queue& caller,
          std::function<void(Result<HttpAnswer, net::NetError>)> done) {
    auto queue = scheduler.makeSerialQueue("korvaline.upnp");
    Queue* callerQueue = &caller;
    // The task holds its own queue, so the queue lasts after http returns; finish gives that
    // reference up. The manager is created inside the task because Qt objects belong to the thread
    // that makes them.
    queue->post([queue, method, url, headers, body, limit, callerQueue,
                 done = std::move(done)]() mutable {
        auto* manager = new QNetworkAccessManager;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setTransferTimeout(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kHttpTimeout).count()));
        for (const auto& [name, value] : headers) request.setRawHeader(name, value);
        QNetworkReply* reply = manager->sendCustomRequest(request, method, body);
        auto received = std::make_shared<QByteArray>();
        auto tooLong = std::make_shared<bool>(false);
        // Called once, from the finished signal. The manager owns the reply that is still
        // emitting, so it is deleted later rather than here, and the queue is let go last.
        auto finish = [manager, queue, callerQueue,
                       done](Result<HttpAnswer, net::NetError> r) mutable {
            manager->deleteLater();
            callerQueue->post([done, r = std::move(r)]() mutable { done(std::move(r)); });
            releaseOnItself(std::move(queue));
        };
        QObject::connect(reply, &QNetworkReply::readyRead, manager,
                         [reply, received, tooLong, limit] {
                             // The size is checked at each chunk, so an endless answer is cut off
                             // early. abort() itself emits finished, so tooLong must be set before
                             // it; the handler below then reports the length error instead of
                             // passing on a cut body.
                             received->append(reply->readAll());
                             if (static_cast<std::size_t>(received->size()) > limit) {
                                 *tooLong = true;
                                 reply->abort();
                             }
                         });
        QObject::connect(
            reply, &QNetworkReply::finished, manager,
            [reply, received, tooLong, limit, finish]() mutable {
                reply->deleteLater();
                if (!*tooLong) received->append(reply->readAll());
                if (*tooLong || static_cast<std::size_t>(received->size()) > limit) {
                    finish(fail(net::NetError{EMSGSIZE, "the router's answer is too long"}));
                    return;
                }
                // No status means no HTTP answer arrived, so the Qt error is mapped to an errno
                // value. With a status, even 500, the answer counts as received, and soap can read
                // the fault in its body.
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!status.isValid()) {
                    const auto e = reply->error();
                    // Qt's transfer timeout aborts the request, which can show as
                    // OperationCanceledError. The abort for length has already returned above, so
                    // a cancel here is read as a timeout.
                    const int code = e == QNetworkReply::ConnectionRefusedError ? ECONNREFUSED
                                     : e == QNetworkReply::OperationCanceledError ||
                                             e == QNetworkReply::TimeoutError
                                         ? ETIMEDOUT
                                         : EIO;
                    finish(fail(net::NetError{code, reply->errorString().toStdString()}));
                    return;
                }
                finish(HttpAnswer{status.toInt(), Bytes(received->begin(), received->end())});
            });
    });
}

}  // namespace

// The HOST line repeats kMulticastGroup and kSsdpPort and must change with them. The empty line at
// the end closes the header.
Bytes ssdpSearchRequest() {
    return toBytes(
        "M-SEARCH * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "MAN: \"ssdp:discover\"\r\n"
        "MX: 2\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "\r\n");
}

std::optional<QUrl> ssdpLocation(std::string_view reply, const std::string& gateway) {
    std::size_t start = 0;
    while (start <= reply.size()) {
        auto end = reply.find("\r\n", start);
        std::string_view line =
            reply.substr(start, end == std::string_view::npos ? reply.npos : end - start);
        // When no line break is left, start goes one past the size, so the loop ends after this
        // last line.
        start = end == std::string_view::npos ? reply.size() + 1 : end + 2;
        // Header names compare without case, and "location:" is 9 characters, so the value begins
        // at offset 9. The first such line decides: if its URL is refused, later lines are not
        // tried.
        if (line.empty() || lower(line.substr(0, 9)) != "location:") continue;
        const auto text = trim(line.substr(9));
        QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
        // Only the gateway's own plain-HTTP description: a reply naming another host would make
        // this computer fetch, and later post to, wherever a LAN device chose.
        if (!url.isValid() || url.scheme() != "http" || url.host().toStdString() != gateway ||
            !url.userInfo().isEmpty())
            return std::nullopt;
        return url;
    }
    return std::nullopt;
}

// Searches the text rather than parsing XML: the type must match exactly, tags included, and the
// first controlURL after it is taken. A type whose URL is missing, invalid or off the origin is
// passed over for the next one.
std::optional<IGDService> findIGDService(std::string_view description, const QUrl& location) {
    for (std::string_view type : kServiceTypes) {
        const std::string marker = "<serviceType>" + std::string(type) + "</serviceType>";
        const auto at = description.find(marker);
        if (at == std::string_view::npos) continue;
        const auto control =
            between(description.substr(at + marker.size()), "<controlURL>", "</controlURL>");
        if (!control) continue;
        QUrl reference(QString::fromUtf8(control->data(), static_cast<qsizetype>(control->size())),
                       QUrl::StrictMode);
        if (!reference.isValid()) continue;
        // From a description at /desc/root.xml, "ctl/IPConn" becomes /desc/ctl/IPConn and "/ctl"
        // stays /ctl. An absolute reference replaces the host too, so the origin is checked after
        // resolving.
        QUrl resolved = location.resolved(reference);
        if (!resolved.isValid() || !sameOrigin(resolved, location)) continue;
        return IGDService{resolved, std::string(type)};
    }
    return std::nullopt;
}

// Values are escaped, but the action and argument names go in as they are, so callers must pass
// valid XML names. Arguments keep their given order.
std::string soapBody(const IGDService& service, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& arguments) {
    std::string args;
    for (const auto& [name, value] : arguments)
        args += "<" + name + ">" + xmlEscaped(value) + "</" + name + ">";
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s="
           "\"http://schemas.xmlsoap.org/soap/envelope/\" s:encodingStyle="
           "\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           std::string(action) + " xmlns:u=\"" + service.serviceType + "\">" + args +
           "</u:" + std::string(action) + "></s:Body></s:Envelope>";
}

std::string soapFaultReason(std::string_view body) {
    // Stops at the next closing tag of whatever name. The reason stays as the router wrote it,
    // entities included.
    auto reason = between(body, "<errorDescription>", "</");
    return reason ? std::string(*reason) : "errore UPnP";
}

std::optional<std::string> externalAddressIn(std::string_view answer) {
    auto a = between(answer, "<NewExternalIPAddress>", "</NewExternalIPAddress>");
    // Private is possible (the router sits behind another NAT); anything else that is not one
    // host's address is the router's mistake, and would end up in texts and the card.
    if (!a || !isUsableUnicastAddress(*a, AddressScope::localToo)) return std::nullopt;
    return std::string(*a);
}

// scheduler and caller are kept as plain pointers for the later steps, so both must outlive the
// discovery. A reply without an acceptable location, or a description without a usable service,
// ends as unsupported; network trouble keeps its own error.
void discoverIGD(Scheduler& scheduler, const std::string& gateway, Queue& caller,
                 std::function<void(Result<IGDService, Error>)> done) {
    Scheduler* s = &scheduler;
    Queue* callerQueue = &caller;
    udpExchange(
        scheduler, kMulticastGroup, kSsdpPort, ssdpSearchRequest(), kSearchTimeout, caller,
        [s, callerQueue, gateway, done = std::move(done)](Result<Bytes, Error> reply) {
            if (!reply.ok()) return done(fail(reply.error()));
            auto location = ssdpLocation(utf8(*reply), gateway);
            if (!location) return done(fail(Error(Failure{Failure::Kind::unsupported, {}})));
            http(*s, "GET", *location, {}, {}, kMaxDescription, *callerQueue,
                 [location = *location, done](Result<HttpAnswer, net::NetError> answer) {
                     if (!answer.ok()) return done(fail(Error(answer.error())));
                     auto service = findIGDService(utf8(answer->body), location);
                     if (!service)
                         return done(fail(Error(Failure{Failure::Kind::unsupported, {}})));
                     done(std::move(*service));
                 });
        },
        gateway);
}

void soap(Scheduler& scheduler, const IGDService& service, std::string action,
          std::vector<std::pair<std::string, std::string>> arguments, Queue& caller,
          std::function<void(Result<std::string, Error>)> done) {
    // Body and headers are built and the URL is copied during this call, so service need not
    // outlive it.
    const std::string body = soapBody(service, action, arguments);
    std::vector<std::pair<QByteArray, QByteArray>> headers = {
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"SOAPAction", QByteArray::fromStdString("\"" + service.serviceType + "#" + action + "\"")},
    };
    http(scheduler, "POST", service.controlURL, std::move(headers), QByteArray::fromStdString(body),
         kMaxSoapAnswer, caller, [done = std::move(done)](Result<HttpAnswer, net::NetError> r) {
             if (!r.ok()) return done(fail(Error(r.error())));
             std::string text = utf8(r->body);
             // Only 200 is success. Another status becomes refused with the router's reason, while
             // a failed transfer keeps its NetError.
             if (r->status == 200) return done(std::move(text));
             done(fail(Error(Failure{Failure::Kind::refused, soapFaultReason(text)})));
         });
}

void externalIPAddress(Scheduler& scheduler, const IGDService& service, Queue& caller,
                       std::function<void(Result<std::string, Error>)> done) {
    soap(scheduler, service, "GetExternalIPAddress", {}, caller,
         [done = std::move(done)](Result<std::string, Error> r) {
             if (!r.ok()) return done(fail(r.error()));
             auto address = externalAddressIn(*r);
             // The router answered, but without a usable address; a refusal or network error has
             // been passed on unchanged above.
             if (!address) return done(fail(Error(Failure{Failure::Kind::unsupported, {}})));
             done(std::move(*address));
         });
}

void deletePortMapping(Scheduler& scheduler, const IGDService& service, std::uint16_t externalPort,
                       Queue& caller, std::function<void()> done) {
    // The outcome is dropped: done runs after success, refusal or network error alike, so the
    // caller cannot tell whether the mapping is gone. The protocol is fixed to TCP.
    soap(scheduler, service, "DeletePortMapping",
         {{"NewRemoteHost", ""},
          {"NewExternalPort", std::to_string(externalPort)},
          {"NewProtocol", "TCP"}},
         caller, [done = std::move(done)](Result<std::string, Error>) { done(); });
}

}  // namespace kv::traversal::RemoteNet
