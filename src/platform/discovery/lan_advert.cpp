/*
 * Turns a TXT record into a LanAdvert. Only `hosts` is required; a missing or malformed port falls
 * back to the default, and the other keys are optional. Keys are looked up in lower case, the form
 * in which the Avahi browse stores them.
 */
#include <charconv>

#include "platform/discovery/service_browser.h"

namespace kv {

namespace {

constexpr std::uint16_t kDefaultPort = 51920;

std::uint16_t parsePort(const ServiceAdvertiser::TxtRecord& txt) {
    auto it = txt.find("port");
    if (it == txt.end()) return kDefaultPort;
    std::string_view text = it->second;
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars takes no sign of its own, so "-5" and "+-5" fail here.
    if (text.empty() || text.front() == '-' || text.front() == '+') return kDefaultPort;
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // "+80" reads as 80, while "80x" and the overflowing "70000" fall back to the default. "0" is
    // accepted as 0.
    if (error != std::errc{} || end != text.data() + text.size()) return kDefaultPort;
    return port;
}

std::optional<std::string> nonEmpty(const ServiceAdvertiser::TxtRecord& txt, const char* key) {
    auto it = txt.find(key);
    if (it == txt.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<LanAdvert> parseLanAdvert(const ServiceAdvertiser::TxtRecord& txt) {
    auto hosts = txt.find("hosts");
    if (hosts == txt.end()) return std::nullopt;
    LanAdvert advert;
    std::string_view rest = hosts->second;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // "a,,b," gives a and b. An empty `hosts` value gives an advert without hosts, not
        // nullopt.
        const auto piece = rest.substr(0, comma);
        if (!piece.empty()) advert.hosts.emplace_back(piece);
        // Must precede remove_prefix: npos + 1 wraps to 0 and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    advert.port = parsePort(txt);
    advert.model = nonEmpty(txt, "model");
    advert.busyName = nonEmpty(txt, "busy");
    // A `busyid` without a `busy` name is ignored.
    if (advert.busyName) {
        if (auto tag = txt.find("busyid"); tag != txt.end()) advert.busyTag = tag->second;
    }
    return advert;
}

}  // namespace kv
