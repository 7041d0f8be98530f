// The cloud directory of the user's computers as this device keeps it: the cards, the cache file
// they start from, the refreshes that read them again, and what profiles learn from them.

#include <cerrno>

#include "client/connection_manager.h"
#include "platform/json/json.h"
#include "platform/storage/storage.h"
#include "remote_access/remote_directory.h"
#include "traversal/timeout.h"

namespace kv::client {

namespace {

using namespace std::chrono_literals;
using remote_access::RemoteEndpoint;
using Cards = std::vector<RemoteEndpoint>;

constexpr Duration kRunningFetchPoll = 100ms;
constexpr Duration kLiveUpdateInterval = 5s;
constexpr Seconds kLiveUpdateLimit{4};
// While the computer answers presence pings its pongs carry its card: the directory is read
// less often then.
constexpr Seconds kAnsweringRefreshAge{20};

// The directory answered with no list of cards.
struct DirectoryUnreadable {};

// Made on first use, like every file of ours; an existing folder is left as the user has it.
void prepareFolder(const std::filesystem::path& folder) {
    if (!pathExists(folder)) (void)ensurePrivateDirectory(folder);
}

}  // namespace

std::filesystem::path ConnectionManager::directoryCachePath() const {
    if (services_.directoryCacheFolder.empty()) return {};
    return services_.directoryCacheFolder / kDirectoryCacheFile;
}

std::map<Bytes, RemoteEndpoint> ConnectionManager::cardsByFingerprint(const Cards& cards) {
    std::map<Bytes, RemoteEndpoint> byFingerprint;
    for (const RemoteEndpoint& card : cards) {
        auto [it, added] = byFingerprint.emplace(card.fingerprint, card);
        if (!added && !(card.updatedAt < it->second.updatedAt)) it->second = card;
    }
    return byFingerprint;
}

std::map<Bytes, RemoteEndpoint> ConnectionManager::loadDirectoryCache() const {
    const std::filesystem::path path = directoryCachePath();
    if (path.empty()) return {};
    prepareFolder(path.parent_path());
    auto bytes = readFile(path);
    if (!bytes) {
        if (bytes.error().code != ENOENT)
            logger_.error("elenco dei computer in cache illeggibile: " + bytes.error().message);
        return {};
    }
    auto cards = json::decode<Cards>(*bytes);
    if (!cards) {
        // Only a copy of the cloud's: the next refresh writes it again.
        logger_.error("elenco dei computer in cache illeggibile, sarà riscritto: " +
                      cards.error().message);
        return {};
    }
    return cardsByFingerprint(*cards);
}

void ConnectionManager::saveDirectoryCache(const std::map<Bytes, RemoteEndpoint>& cards) {
    const std::filesystem::path path = directoryCachePath();
    if (path.empty()) return;
    prepareFolder(path.parent_path());
    Cards list;
    list.reserve(cards.size());
    for (const auto& [fingerprint, card] : cards) list.push_back(card);
    auto bytes = json::encode(list);
    if (!bytes) {
        logger_.error("elenco dei computer non salvato in cache: " + bytes.error().message);
        return;
    }
    if (auto written = writeFileAtomically(path, *bytes, 0600); !written)
        logger_.error("elenco dei computer non salvato in cache: " + written.error().message);
}

void ConnectionManager::setRemoteEndpoints(std::map<Bytes, RemoteEndpoint> cards) {
    if (remoteEndpoints_ == cards) return;
    remoteEndpoints_ = std::move(cards);
    saveDirectoryCache(remoteEndpoints_);
    emit changed(Property::remoteEndpoints);
}

void ConnectionManager::setRemoteEndpoints(std::map<Bytes, RemoteEndpoint> cards, Date fetchedAt) {
    remoteFetchedAt_ = fetchedAt;
    setRemoteEndpoints(std::move(cards));
}

void ConnectionManager::refreshRemoteDirectory(Seconds limit, std::function<void()> done) {
    ++directoryRefreshes_;
    startTask([limit, done = std::move(done)](TaskContext t) {
        return runRefresh(std::move(t), limit, done);
    });
}

QCoro::Task<> ConnectionManager::runRefresh(TaskContext t, Seconds limit,
                                            std::function<void()> done) {
    ConnectionManager* m = t.manager();
    if (!m) co_return;
    auto finish = [&done](ConnectionManager* manager) {
        if (done) manager->mainQueue().post(done);
    };

    if (m->remoteFetching_) {
        // The running fetch will have the news; this caller waits for it no longer than its
        // own limit.
        const MonoTime deadline = m->services_.scheduler.clock().monotonicNow() +
                                  std::chrono::duration_cast<Duration>(limit);
        for (;;) {
            auto pause = t.sleep(kRunningFetchPoll);
            co_await pause;
            m = t.manager();
            if (!m) co_return;
            if (!m->remoteFetching_ || m->services_.scheduler.clock().monotonicNow() >= deadline)
                break;
        }
        finish(m);
        co_return;
    }
    if (!m->directory_) {
        finish(m);
        co_return;
    }

    m->remoteFetching_ = true;
    ++m->directoryFetches_;
    const remote_access::RemoteDirectory directory = *m->directory_;
    Queue* main = &m->mainQueue();
    auto fetching = t.wait<std::optional<Cards>>([directory, main, limit](auto got) {
        traversal::withTimeout<Cards, DirectoryUnreadable>(
            *main, limit,
            [directory, main](traversal::Cancellation, auto answer) {
                directory.fetch(*main, [answer](std::optional<Cards> cards) {
                    if (!cards) return answer(fail(DirectoryUnreadable{}));
                    answer(std::move(*cards));
                });
            },
            [got](Result<Cards, traversal::TimedError<DirectoryUnreadable>> cards) {
                got(cards ? std::optional<Cards>(std::move(*cards)) : std::nullopt);
            });
    });
    const std::optional<Cards> fetched = co_await fetching;
    m = t.manager();
    if (!m) co_return;
    if (fetched) {
        m->applyFetchedCards(*fetched);
    } else {
        // What was known stays: a directory that could not be read says nothing new.
        m->remoteFetching_ = false;
        m->logger_.notice("elenco dei computer nel cloud non letto entro " +
                          std::to_string(static_cast<int>(limit.count())) + " s");
    }
    finish(m);
}

void ConnectionManager::applyFetchedCards(const Cards& fetched) {
    setRemoteEndpoints(cardsByFingerprint(fetched));

    // A card is the computer's own word on its model; nothing else of a profile comes from it.
    std::vector<MacProfile> list = profiles_;
    bool learnt = false;
    for (MacProfile& profile : list) {
        if (!profile.pinnedFingerprint) continue;
        auto card = remoteEndpoints_.find(*profile.pinnedFingerprint);
        if (card == remoteEndpoints_.end() || !card->second.model) continue;
        if (profile.model == card->second.model) continue;
        profile.model = card->second.model;
        learnt = true;
    }
    if (learnt) setProfiles(std::move(list));

    forgetRevokedPairings();
    const Date at = now();
    remoteFetchedAt_ = at;
    assign(remoteCheckedAt_, at, Property::remoteCheckedAt);
    remoteFetching_ = false;
}

void ConnectionManager::startLiveUpdates() {
    liveUpdates_ = startTask([](TaskContext t) -> QCoro::Task<> {
        for (;;) {
            auto pause = t.sleep(kLiveUpdateInterval);
            co_await pause;
            ConnectionManager* m = t.manager();
            if (!m) co_return;
            // A session has what it needs; the directory matters again once it ends.
            if (m->phase_.kind == Phase::Kind::connected) continue;
            if (m->probe_.kind == PresenceProbe::Kind::answering &&
                m->now() - m->remoteFetchedAt_ < kAnsweringRefreshAge)
                continue;
            auto refresh = t.wait<bool>([m](auto done) {
                m->refreshRemoteDirectory(kLiveUpdateLimit, [done] { done(true); });
            });
            co_await refresh;
        }
    });
}

}  // namespace kv::client
