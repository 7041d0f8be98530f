// The profile list shared with the user's other computers through the private cloud database:
// one pull per run, a push after every change. The pull is asynchronous, so pushes wait for it:
// a push that landed first would replace the other computers' profiles with this one's.

#include "client/connection_manager.h"

namespace kv::client {

void ConnectionManager::pullICloudProfiles() {
    refreshRemoteDirectory(Seconds(8));
    if (!settings_.iCloudSync() || !syncStore_) {
        endPull();
        return;
    }
    // Bodies hold nothing of the manager's past their first wait: the store is reached only
    // while the manager lives.
    ProfileSync::Store* store = syncStore_.get();
    startTask([store](TaskContext t) -> QCoro::Task<> {
        auto fetch = t.wait<Result<ProfileSync::Stored, cloud::Error>>(
            [store](auto done) { store->read(std::move(done)); });
        auto stored = co_await fetch;
        if (ConnectionManager* m = t.manager()) m->finishPull(stored);
    });
}

void ConnectionManager::finishPull(const Result<ProfileSync::Stored, cloud::Error>& stored) {
    if (!stored) {
        logger_.error("profili nel cloud non letti: " + stored.error().localizedDescription());
        return endPull();
    }
    if (!*stored) return endPull();
    auto reading = ProfileSync::decodePayload(**stored);
    if (!reading) {
        logger_.error("profili nel cloud illeggibili, saranno sostituiti: " +
                      reading.error().message);
        return endPull();
    }
    for (const std::string& why : reading->skipped)
        logger_.error("un computer nel cloud è illeggibile e viene saltato: " + why);
    ProfileSync::Merged merged =
        ProfileSync::merge(profiles_, deletedProfiles_, reading->state, now());
    deletedProfiles_ = std::move(merged.deleted);
    if (merged.profiles == profiles_) {
        saveProfiles();
        return endPull();
    }
    for (const auto& [id, date] : deletedProfiles_) advertFacts_.erase(id);
    writeProfilesQuietly(std::move(merged.profiles));
    mergeDuplicateProfiles();
    selectFirstWhenSelectionIsGone();
    saveProfiles();
    endPull();
}

void ConnectionManager::endPull() {
    pullEnded_ = true;
    pushWanted_ = false;
    pushICloudProfiles();
}

void ConnectionManager::pushICloudProfiles() {
    if (!settings_.iCloudSync() || !syncStore_) return;
    if (!pullEnded_ || pushRunning_) {
        pushWanted_ = true;
        return;
    }
    runPush();
}

void ConnectionManager::runPush() {
    pushRunning_ = true;
    ProfileSync::State state{profiles_, deletedProfiles_};
    ProfileSync::Store* store = syncStore_.get();
    startTask([store, state = std::move(state)](TaskContext t) -> QCoro::Task<> {
        auto fetch = t.wait<Result<ProfileSync::Stored, cloud::Error>>(
            [store](auto done) { store->read(std::move(done)); });
        auto stored = co_await fetch;
        ConnectionManager* m = t.manager();
        if (!m) co_return;
        bool write = true;
        if (!stored) {
            // Nothing is known of what is there: writing blind could replace other computers'
            // newer profiles.
            m->logger_.error("profili nel cloud non letti, nessuna scrittura: " +
                             stored.error().localizedDescription());
            write = false;
        } else if (*stored) {
            auto reading = ProfileSync::decodePayload(**stored);
            write = !(reading && reading->skipped.empty() && reading->state == state);
        }
        if (write) {
            ProfileSync::Store* writer = m->syncStore_.get();
            std::string payload = ProfileSync::payloadText(state);
            auto writing = t.wait<Result<void, cloud::Error>>(
                [writer, payload](auto done) { writer->write(payload, std::move(done)); });
            auto written = co_await writing;
            m = t.manager();
            if (!m) co_return;
            if (!written)
                m->logger_.error("profili non scritti nel cloud: " +
                                 written.error().localizedDescription());
        }
        m->pushRunning_ = false;
        if (m->pushWanted_) {
            m->pushWanted_ = false;
            m->pushICloudProfiles();
        }
    });
}

}  // namespace kv::client
