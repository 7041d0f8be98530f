// The profile list: storage, update stamps, duplicates, selection, and the computers that
// adverts showed but the user never saved.

#include <algorithm>

#include "client/connection_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "security/security_event.h"

namespace kv::client {

namespace {
// Whatever kind of value the key holds, to be kept aside as it is.
std::optional<UserDefaults::Value> rawValue(const UserDefaults& d, std::string_view key) {
    // The first kind that can be read wins, so the order decides for a value readable as more than
    // one. An empty result means that no kind fitted.
    if (auto v = d.data(key)) return *v;
    if (auto v = d.string(key)) return *v;
    if (auto v = d.jsonValue(key)) return *v;
    if (auto v = d.boolValue(key)) return *v;
    if (auto v = d.integer(key)) return *v;
    if (auto v = d.doubleValue(key)) return *v;
    if (auto v = d.date(key)) return *v;
    return std::nullopt;
}
}  // namespace

// Publishes the list and then runs the stamp, save and sync steps. While those steps publish their
// own result the flag is set, so a nested call publishes its list without starting them again.
void ConnectionManager::setProfiles(std::vector<MacProfile> list) {
    // Copied before the assignment, because the stamping step needs the list as it was before the
    // change.
    std::vector<MacProfile> previous = profiles_;
    assign(profiles_, std::move(list), Property::profiles);
    if (!isUpdatingProfiles_) runProfileUpdateSteps(previous);
}

// Stamps first, then saves, then pushes, so that storage and cloud both receive the stamped list.
// The flag covers just the second publication and is down again before the save.
void ConnectionManager::runProfileUpdateSteps(const std::vector<MacProfile>& previous) {
    isUpdatingProfiles_ = true;
    std::vector<MacProfile> stamped;
    stamped.reserve(profiles_.size());
    // One time is read for the whole pass, so profiles changed together are stamped alike.
    const Date stamp = now();
    for (const MacProfile& p : profiles_) stamped.push_back(stampUpdatedAt(p, previous, stamp));
    assign(profiles_, std::move(stamped), Property::profiles);
    isUpdatingProfiles_ = false;
    if (deferProfileSave_)
        saveProfilesSoon();
    else
        saveProfiles();
    if (settings_.iCloudSync()) pushICloudProfiles();
}

// Several requests before the posted task runs end in one write, which stores the list as it is at
// that moment.
void ConnectionManager::saveProfilesSoon() {
    if (profileSavePending_) return;
    profileSavePending_ = true;
    std::weak_ptr<ConnectionManager*> weak = lifetime_;
    mainQueue().post([weak] {
        auto self = weak.lock();
        // The flag is tested again because a direct saveProfiles in between clears it and has
        // already written the list.
        if (!self || !*self || !(*self)->profileSavePending_) return;
        (*self)->profileSavePending_ = false;
        (*self)->saveProfiles();
    });
}

// For a list read from storage: it is published without stamps, save or push, so loading does not
// make the computers look freshly edited.
void ConnectionManager::writeProfilesQuietly(std::vector<MacProfile> list) {
    isUpdatingProfiles_ = true;
    assign(profiles_, std::move(list), Property::profiles);
    isUpdatingProfiles_ = false;
}

// Writes the computers and the removed ones as two separate values. If one write fails it is
// logged and the other is still tried.
void ConnectionManager::saveProfiles() {
    profileSavePending_ = false;
    if (unreadableProfiles_) {
        // What could not be read is kept aside before it is replaced; when even that fails,
        // the stored list stays as it is.
        if (!services_.defaults.set(kUnreadableProfilesKey, *unreadableProfiles_)) {
            // The unreadable value stays in memory, so the next save tries again to put it aside.
            // The removed computers are not written in this case either.
            logger_.error("profili illeggibili non messi da parte: la lista salvata resta");
            return;
        }
        unreadableProfiles_.reset();
    }
    if (!services_.defaults.setData(kProfilesKey, encodeProfileList(profiles_)))
        logger_.error("lista dei computer non salvata");
    if (!services_.defaults.setData(kDeletedProfilesKey, encodeTombstones(deletedProfiles_)))
        logger_.error("computer rimossi non salvati");
}

// The order matters: profiles come before the selection, which is looked up among them, and the
// merge comes last, because it can move the selection and adds to the removed computers just
// loaded.
void ConnectionManager::loadProfiles() {
    if (services_.defaults.contains(kProfilesKey)) {
        auto stored = services_.defaults.data(kProfilesKey);
        // A key that holds something other than data is treated as unreadable, not as an empty
        // list, so its value is kept aside too.
        auto reading =
            stored ? decodeProfileList(*stored)
                   : Result<ProfileListReading, json::Error>(fail(json::Error{"not a data value"}));
        if (!reading) {
            logger_.error("lista dei computer illeggibile: " + reading.error().message);
            unreadableProfiles_ = rawValue(services_.defaults, kProfilesKey);
        } else {
            for (const std::string& why : reading->skipped)
                logger_.error("un computer salvato è illeggibile e viene saltato: " + why);
            // The readable computers are used at once, while the whole stored value, with the
            // skipped entries in it, waits for the first save to put it aside.
            if (!reading->skipped.empty()) unreadableProfiles_ = UserDefaults::Value(*stored);
            writeProfilesQuietly(std::move(reading->profiles));
        }
    }
    if (auto stored = services_.defaults.data(kDeletedProfilesKey)) {
        if (auto tombstones = decodeTombstones(*stored))
            deletedProfiles_ = std::move(*tombstones);
        else
            logger_.error("computer rimossi illeggibili: " + tombstones.error().message);
    }
    if (auto text = services_.defaults.string(kSelectedMacKey)) setSelectedID(parseUuid(*text));
    mergeDuplicateProfiles();
}

// If B is absorbed into A, a selection of B moves to A, B is marked as removed and its advert
// facts go. Without duplicates nothing is published or saved.
void ConnectionManager::mergeDuplicateProfiles() {
    DuplicateMerge merge = mergeDuplicates(profiles_);
    if (merge.absorbed.empty()) return;
    const Date stamp = now();
    for (const auto& [absorbed, into] : merge.absorbed) {
        if (selectedID_ == absorbed) setSelectedID(into);
        // Noted before setProfiles, whose save writes the removed computers along with the list.
        deletedProfiles_[absorbed] = stamp;
        advertFacts_.erase(absorbed);
    }
    setProfiles(std::move(merge.profiles));
}

// The choice takes effect in memory even when it is not stored.
void ConnectionManager::setSelectedID(std::optional<QUuid> id) {
    assign(selectedID_, id, Property::selectedID);
    // A computer only adverts know of is not remembered: no advert may change the settings.
    if (selectedID_ && !savedProfile(*selectedID_) && hasProfile(*selectedID_)) return;
    // No selection removes the key. An ID that neither list knows is still written, as just those
    // known from adverts alone are held back.
    bool written = selectedID_
                       ? services_.defaults.setString(kSelectedMacKey, uuidText(*selectedID_))
                       : services_.defaults.remove(kSelectedMacKey);
    if (!written) logger_.error("scelta del computer non salvata");
}

// The pointer leads into profiles_ and is valid until that list next changes.
const MacProfile* ConnectionManager::savedProfile(const QUuid& id) const {
    for (const MacProfile& p : profiles_)
        if (p.id == id) return &p;
    return nullptr;
}

bool ConnectionManager::hasProfile(const QUuid& id) const {
    if (savedProfile(id)) return true;
    return std::any_of(transient_.begin(), transient_.end(),
                       [&](const MacProfile& p) { return p.id == id; });
}

// Lays what adverts said over a copy and leaves the stored profile as it is.
MacProfile ConnectionManager::applyAdvertFacts(const MacProfile& p) const {
    auto it = advertFacts_.find(p.id);
    if (it == advertFacts_.end()) return p;
    MacProfile out = p;
    // A stored service name wins over the advertised one, while an advertised model replaces the
    // stored one.
    if (it->second.serviceName && !out.serviceName) out.serviceName = it->second.serviceName;
    if (it->second.model) out.model = it->second.model;
    if (it->second.dropVNC) out.vnc.reset();
    return out;
}

// Saved computers come before those known from adverts, so the front is an advertised one just
// when nothing is saved.
std::vector<MacProfile> ConnectionManager::shownProfiles() const {
    std::vector<MacProfile> out;
    out.reserve(profiles_.size() + transient_.size());
    for (const MacProfile& p : profiles_) out.push_back(applyAdvertFacts(p));
    out.insert(out.end(), transient_.begin(), transient_.end());
    return out;
}

std::optional<MacProfile> ConnectionManager::shownProfile(const QUuid& id) const {
    if (const MacProfile* p = savedProfile(id)) return applyAdvertFacts(*p);
    for (const MacProfile& p : transient_)
        if (p.id == id) return p;
    return std::nullopt;
}

// Falls back to the first shown computer without changing selectedID_, unlike
// selectFirstWhenSelectionIsGone, which makes that choice the selection.
std::optional<MacProfile> ConnectionManager::selectedProfile() const {
    if (selectedID_)
        if (auto p = shownProfile(*selectedID_)) return p;
    auto shown = shownProfiles();
    if (shown.empty()) return std::nullopt;
    return shown.front();
}

void ConnectionManager::selectFirstWhenSelectionIsGone() {
    if (selectedID_ && hasProfile(*selectedID_)) return;
    auto shown = shownProfiles();
    setSelectedID(shown.empty() ? std::nullopt : std::optional<QUuid>(shown.front().id));
}

void ConnectionManager::addProfile(const std::string& name, const std::string& host,
                                   const std::optional<std::string>& vncAccount) {
    MacProfile p;
    p.id = QUuid::createUuid();
    p.name = name.empty() ? host : name;
    p.hosts = {host};
    if (vncAccount) p.vnc = MacProfile::VNCSettings{*vncAccount, kDefaultVNCPort};
    std::vector<MacProfile> list = profiles_;
    list.push_back(p);
    // The profile enters the list before it is selected, so whoever reacts to the selection can
    // find it.
    setProfiles(std::move(list));
    setSelectedID(p.id);
}

void ConnectionManager::removeProfile(QUuid id) {
    (void)services_.keychain.remove(vncPasswordAccount(id));
    // Marked as removed before the lists change, so the save inside setProfiles stores the mark
    // together with the shorter list.
    deletedProfiles_[id] = now();
    advertFacts_.erase(id);
    std::vector<MacProfile> list = profiles_;
    std::erase_if(list, [&](const MacProfile& p) { return p.id == id; });
    std::vector<MacProfile> transient = transient_;
    std::erase_if(transient, [&](const MacProfile& p) { return p.id == id; });
    setTransient(std::move(transient));
    setProfiles(std::move(list));
    // Runs after both lists have lost the computer, so it cannot be chosen again. When none is
    // left the selection is cleared.
    if (selectedID_ == id) {
        auto shown = shownProfiles();
        setSelectedID(shown.empty() ? std::nullopt : std::optional<QUuid>(shown.front().id));
    }
}

// Replaces the profile with the same ID or appends a new one, and so also turns a computer known
// from adverts into a saved one.
void ConnectionManager::saveProfile(MacProfile profile) {
    const QUuid id = profile.id;
    std::vector<MacProfile> transient = transient_;
    const bool wasTransient =
        std::erase_if(transient, [&](const MacProfile& p) { return p.id == id; }) > 0;
    // Taken out of the advertised list before it joins the saved one, so shownProfiles never holds
    // it twice.
    setTransient(std::move(transient));
    // The given profile now stands as it is. Facts left here would be laid over it again by
    // applyAdvertFacts, and an advertised model would hide the one just saved.
    advertFacts_.erase(id);
    std::vector<MacProfile> list = profiles_;
    auto it =
        std::find_if(list.begin(), list.end(), [&](const MacProfile& p) { return p.id == id; });
    if (it != list.end())
        *it = std::move(profile);
    else
        list.push_back(std::move(profile));
    setProfiles(std::move(list));
    // Chosen while only adverts knew it, the selection was not remembered: now it is.
    if (wasTransient && selectedID_ == id) setSelectedID(id);
}

// Saves the computer as it is shown, with its advert facts included. A saved one without such
// facts returns early, which spares a needless save and push.
void ConnectionManager::confirmAdvertFacts(const QUuid& id) {
    const bool transient = std::any_of(transient_.begin(), transient_.end(),
                                       [&](const MacProfile& p) { return p.id == id; });
    if (!transient && !advertFacts_.contains(id)) return;
    if (auto shown = shownProfile(id)) saveProfile(*shown);
}

void ConnectionManager::setTransient(std::vector<MacProfile> list) {
    assign(transient_, std::move(list), Property::transientProfiles);
}

}  // namespace kv::client
