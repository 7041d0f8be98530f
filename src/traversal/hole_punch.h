#pragma once

// Punched UDP paths for QUIC: the signed punch and presence messages that travel through the
// private cloud database, the public mapping of a UDP port learnt by STUN, the bursts that open
// the router towards a peer, and the QUIC settings for a path whose server is pinned by its
// certificate rather than named.

#include <QUuid>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/net/datagram_port.h"
#include "platform/net/quic_transport.h"
#include "platform/runtime/bytes.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "traversal/timeout.h"

namespace kv::traversal {

namespace HolePunch {

// A UDP address at which a peer may be reachable; `host` is whatever text the peer supplied.
struct Candidate {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Candidate&) const = default;
};

// One STUN query pair from one local port.
struct Mapping {
    Candidate candidate;              // the first server's answer, else the second's
    std::vector<Candidate> observed;  // candidate first, then the other answer when it differs
    bool isStable = true;             // false only when both answered and the answers differ
};

// Signed by the client with the access key the computer gave it.
struct Request {
    QUuid id;
    Bytes macFingerprint;
    std::vector<Candidate> candidates;
    Date createdAt;
    Bytes tag;
    std::optional<bool> natStable;  // not signed: a hint for how widely to punch

    Bytes signingInput() const;
    void sign(ByteView accessKey);
    bool verify(ByteView accessKey, Date now) const;
};

struct Answer {
    QUuid requestID;
    Candidate candidate;
    Date createdAt;
};

struct Ping {
    QUuid id;
    Bytes macFingerprint;
    Date createdAt;
    Bytes tag;

    Bytes signingInput() const;
    void sign(ByteView accessKey);
    bool verify(ByteView accessKey, Date now) const;
};

struct Pong {
    QUuid pingID;
    Date createdAt;
    std::optional<bool> screenLocked;
    std::optional<std::string> controller;
    std::optional<std::string> controllerTag;
    // The computer's card as last published, carried as it is.
    std::optional<json::Json> endpoint;
};

// The 36-character upper-case form messages sign and records are named with.
std::string uuidText(const QUuid& id);

inline constexpr std::size_t kTagSize = 48;
inline constexpr double kMaxClockSkewSeconds = 90;

// ---- STUN ----

inline constexpr std::uint16_t kFirstStunPort = 3478;
inline constexpr std::uint16_t kSecondStunPort = 19302;

// The two public STUN servers (host settings; names are resolved off the caller's thread).
struct StunServers {
    std::string first = "stun.cloudflare.com";
    std::uint16_t firstPort = kFirstStunPort;
    std::string second = "stun.l.google.com";
    std::uint16_t secondPort = kSecondStunPort;
};

// A 20-byte Binding Request with the given 12-byte transaction ID.
Bytes bindingRequest(ByteView transactionID);
// The IPv4 XOR-MAPPED-ADDRESS of a Binding Success Response to that transaction; none for
// anything else.
std::optional<Candidate> parseBindingResponse(ByteView datagram, ByteView transactionID);
// Condenses the two answers of a query pair; none when neither server answered.
std::optional<Mapping> condense(const std::optional<Candidate>& first,
                                const std::optional<Candidate>& second);

using CandidateCompletion = std::function<void(std::optional<Candidate>)>;
using MappingCompletion = std::function<void(std::optional<Mapping>)>;

// One Binding exchange from `port`: sent at once and again 0.4 s later; the first datagram from
// the server decides; nothing after `timeout`. The completion runs once, on `caller`.
void stun(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port, std::string server,
          std::uint16_t serverPort, Seconds timeout, Queue& caller, CandidateCompletion done);
// Both servers at once from the same port, 2 s each.
void mapping(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port,
             const StunServers& servers, Queue& caller, MappingCompletion done);

// ---- punching ----

inline constexpr std::size_t kPunchBatch = 256;
inline constexpr Duration kBurstInterval = std::chrono::milliseconds(150);
inline constexpr Duration kBatchSlack = std::chrono::milliseconds(100);
inline constexpr std::size_t kTokenSize = 16;

// Sends `bursts` copies of one fresh 16-byte token to every target (150 ms apart), 256 targets
// at a time, each batch lasting bursts × 150 + 100 ms on the continuous clock. Targets whose host
// is not a numeric IPv4 address are skipped: peer text is never looked up. Stops after the
// current batch once `stop` is set. The completion gets the number of sends that left without an
// error, once, on `caller`.
void punch(Scheduler& scheduler, std::shared_ptr<net::DatagramPort> port,
           std::vector<Candidate> targets, int bursts, Cancellation stop, Queue& caller,
           std::function<void(int sent)> done);

// ---- QUIC over a punched path ----

struct QuicParameters {
    net::QuicOptions options;
    Bytes pinnedCertificateHash;  // SHA-256 of the server's leaf certificate (DER)
};
QuicParameters quicParameters(Bytes pinnedCertificateHash);
// A QUIC stream to `server` from `socket`, the port whose mapping was advertised. The server
// presenting another certificate fails it with EACCES.
std::unique_ptr<net::QuicClientTransport> dial(std::shared_ptr<net::UdpPort> socket,
                                               const Candidate& server,
                                               const QuicParameters& parameters,
                                               const Clock& clock);

}  // namespace HolePunch

}  // namespace kv::traversal

namespace kv::json {
template <>
struct Codec<traversal::HolePunch::Candidate> {
    static Json encode(const traversal::HolePunch::Candidate& c);
    static traversal::HolePunch::Candidate decode(const Json& j);
};
template <>
struct Codec<traversal::HolePunch::Request> {
    static Json encode(const traversal::HolePunch::Request& m);
    static traversal::HolePunch::Request decode(const Json& j);
};
template <>
struct Codec<traversal::HolePunch::Answer> {
    static Json encode(const traversal::HolePunch::Answer& m);
    static traversal::HolePunch::Answer decode(const Json& j);
};
template <>
struct Codec<traversal::HolePunch::Ping> {
    static Json encode(const traversal::HolePunch::Ping& m);
    static traversal::HolePunch::Ping decode(const Json& j);
};
template <>
struct Codec<traversal::HolePunch::Pong> {
    static Json encode(const traversal::HolePunch::Pong& m);
    static traversal::HolePunch::Pong decode(const Json& j);
};
}  // namespace kv::json
