/*
 * Keeps a cloud subscription for security events in step with a stored on/off setting, shows
 * alerts for new events and loads the recent ones. Turning it on runs a chain of callbacks:
 * notification permission, account status, zone, subscription, then a refresh that reads the zone
 * page by page. A failing cloud step ends the chain and puts its error in the status text.
 * Callbacks hold a QPointer and return without calling `done` once the object is gone. Without a
 * cloud service, activation ends in the sign-in status and a refresh in an error.
 */
#include "security/security_center.h"

#include <algorithm>

namespace kv {
namespace {

// Callers may pass no callback, and invoking an empty std::function would throw.
void call(const std::function<void()>& done) {
    if (done) done();
}

// The first failure of a subscription change: of the whole call, or of the one subscription.
std::optional<cloud::Error> firstError(
    const Result<cloud::ModifySubscriptionsResult, cloud::Error>& r) {
    // A call can succeed as a whole while single items in it fail, so both levels are looked at.
    if (!r) return r.error();
    for (const auto& [id, result] : r->saveResults)
        if (!result) return result.error();
    return std::nullopt;
}

// The same for records, saves before deletions; each use here passes just one of the two.
std::optional<cloud::Error> firstError(const Result<cloud::ModifyRecordsResult, cloud::Error>& r) {
    if (!r) return r.error();
    for (const auto& [id, result] : r->saveResults)
        if (!result) return result.error();
    for (const auto& [id, result] : r->deleteResults)
        if (!result) return result.error();
    return std::nullopt;
}

// Newest first; only the newest kMaxEvents are ever kept, so a large zone costs no more memory.
void keepNewest(std::vector<SecurityEvent>& events) {
    auto newer = [](const SecurityEvent& a, const SecurityEvent& b) { return a.date > b.date; };
    // nth_element puts the newest kMaxEvents at the front without sorting the rest, so the resize
    // drops only older ones. The sort then has to order no more than that many.
    if (events.size() > SecurityCenter::kMaxEvents) {
        std::nth_element(events.begin(), events.begin() + SecurityCenter::kMaxEvents - 1,
                         events.end(), newer);
        events.resize(SecurityCenter::kMaxEvents);
    }
    std::stable_sort(events.begin(), events.end(), newer);
}

}  // namespace

// The setting counts as on until a value has been stored. `cloud_` may be null, which is why the
// methods below test it.
SecurityCenter::SecurityCenter(Services services, QObject* parent)
    : QObject(parent),
      main_(services.scheduler.mainQueue()),
      clock_(services.scheduler.clock()),
      defaults_(services.defaults),
      notifications_(services.notifications),
      cloud_(std::move(services.cloud)),
      enabled_(defaults_.boolValue(kEnabledKey).value_or(true)) {}

SecurityCenter::~SecurityCenter() = default;

// Asks for a notification when a security record is created in the zone. The title and body come
// from the record's own fields, and the fixed ID is what deactivate deletes and onNotification
// matches.
cloud::Subscription SecurityCenter::subscription() {
    cloud::NotificationInfo info;
    info.titleField = "title";
    info.alertBodyField = "body";
    info.soundName = "default";
    info.shouldBadge = true;
    return cloud::Subscription::query(std::string(kSubscriptionID),
                                      std::string(kSecurityRecordType), securityZoneID(),
                                      cloud::firesOnRecordCreation, info);
}

void SecurityCenter::setEnabled(bool enabled) {
    if (enabled != enabled_) {
        enabled_ = enabled;
        emit enabledChanged();
    }
    defaults_.setBool(kEnabledKey, enabled);
    // Posted, so the work starts after the caller has returned, and `enabled_` is read when it
    // runs. If the setting goes on and off again before then, both posted calls deactivate.
    main_.post([self = QPointer<SecurityCenter>(this)] {
        if (!self) return;
        if (self->enabled_)
            self->activate(false);
        else
            self->deactivate();
    });
}

// Checks the permission first and carries on with the answer. With `mayAskPermission` false an
// undecided user isn't prompted: the chain stops there and nothing is subscribed.
void SecurityCenter::activate(bool mayAskPermission, Done done) {
    if (!enabled_) return call(done);
    notifications_.authorizationStatus(
        [self = QPointer<SecurityCenter>(this), mayAskPermission,
         done = std::move(done)](NotificationAuthorization status) mutable {
            if (!self) return;
            if (status == NotificationAuthorization::notDetermined && !mayAskPermission) {
                self->setStatus(kStatusUndecided);
                return call(done);
            }
            if (status == NotificationAuthorization::authorized)
                return self->activateWith(true, std::move(done));
            // Also reached when permission was refused earlier. A negative answer doesn't end the
            // chain; it only leads to the silent status at the end.
            self->notifications_.requestAuthorization(
                [self, done = std::move(done)](bool granted) mutable {
                    if (self) self->activateWith(granted, std::move(done));
                });
        });
}

// Each step starts in the callback of the one before it, as it relies on that result: the zone
// needs an account, and the subscription needs the zone.
void SecurityCenter::activateWith(bool notificationsAllowed, Done done) {
    startWatching();
    if (!cloud_) {
        setStatus(kStatusSignIn);
        return call(done);
    }
    QPointer<SecurityCenter> self(this);
    cloud_->accountStatus(main_, [self, notificationsAllowed, done = std::move(done)](
                                     Result<cloud::AccountStatus, cloud::Error> account) mutable {
        if (!self) return;
        if (!account) {
            self->fail(account.error());
            return call(done);
        }
        if (*account != cloud::AccountStatus::available) {
            self->setStatus(kStatusSignIn);
            return call(done);
        }
        ensureSecurityZone(
            *self->cloud_, self->main_,
            [self, notificationsAllowed,
             done = std::move(done)](Result<void, cloud::Error> zone) mutable {
                if (!self) return;
                if (!zone) {
                    self->fail(zone.error());
                    return call(done);
                }
                self->subscribe([self, notificationsAllowed,
                                 done = std::move(done)](Result<void, cloud::Error> saved) mutable {
                    if (!self) return;
                    if (!saved) {
                        self->fail(saved.error());
                        return call(done);
                    }
                    // Set only once the subscription is saved, so the active status means that the
                    // cloud accepted it.
                    self->setStatus(notificationsAllowed ? kStatusActive : kStatusActiveSilent);
                    self->refresh(std::move(done));
                });
            });
    });
}

// Saves the subscription and, on two particular error codes, goes through savePlaceholder for a
// second try. That path calls saveSubscription directly and not this method, so there is one retry
// and no endless loop.
void SecurityCenter::subscribe(std::function<void(Result<void, cloud::Error>)> done) {
    if (!cloud_) return done(kv::fail(cloud::makeError(cloud::ErrorCode::notAuthenticated)));
    QPointer<SecurityCenter> self(this);
    saveSubscription([self, done = std::move(done)](Result<void, cloud::Error> r) mutable {
        if (!self) return;
        if (r) return done({});
        // What a database answers while it has never stored a record of the type: one record
        // saved and deleted again teaches it the type.
        auto code = r.error().code;
        if (code != cloud::ErrorCode::unknownItem && code != cloud::ErrorCode::invalidArguments)
            return done(r);
        self->savePlaceholder(std::move(done));
    });
}

void SecurityCenter::saveSubscription(std::function<void(Result<void, cloud::Error>)> done) {
    cloud_->modifySubscriptions(
        {subscription()}, {}, main_,
        [done = std::move(done)](Result<cloud::ModifySubscriptionsResult, cloud::Error> r) {
            if (auto error = firstError(r)) return done(kv::fail(*error));
            done({});
        });
}

// Saves a placeholder record, deletes it, then saves the subscription again. The order matters:
// the type must be known before the retry, and a failure in either record step is passed to `done`
// without one.
void SecurityCenter::savePlaceholder(std::function<void(Result<void, cloud::Error>)> done) {
    std::string name(kPlaceholderName);
    // The placeholder name goes into the text arguments, so fetchPage and onNotification can
    // recognise the record and keep it from the user.
    auto placeholder = SecurityEvent::make(SecurityEvent::Kind::accessGranted, clock_.wallNow(),
                                           name, name, name, 1, {});
    cloud::Record record = placeholder.makeRecord();
    // Copied before the record is moved into the call; the deletion needs it afterwards.
    cloud::RecordID id = record.recordID;
    QPointer<SecurityCenter> self(this);
    cloud_->modifyRecords(
        {std::move(record)}, {}, cloud::SavePolicy::ifServerRecordUnchanged, true, main_,
        [self, id,
         done = std::move(done)](Result<cloud::ModifyRecordsResult, cloud::Error> saved) mutable {
            if (!self) return;
            if (auto error = firstError(saved)) return done(kv::fail(*error));
            self->cloud_->modifyRecords(
                {}, {id}, cloud::SavePolicy::ifServerRecordUnchanged, true, self->main_,
                [self, done = std::move(done)](
                    Result<cloud::ModifyRecordsResult, cloud::Error> deleted) mutable {
                    if (!self) return;
                    if (auto error = firstError(deleted)) return done(kv::fail(*error));
                    self->saveSubscription(std::move(done));
                });
        });
}

void SecurityCenter::deactivate(Done done) {
    if (!cloud_) {
        setStatus(kStatusOff);
        return call(done);
    }
    // Removes the subscription by its fixed ID, so no handle from the earlier activation is
    // needed, even after a restart.
    cloud_->modifySubscriptions({}, {std::string(kSubscriptionID)}, main_,
                                [self = QPointer<SecurityCenter>(this), done = std::move(done)](
                                    Result<cloud::ModifySubscriptionsResult, cloud::Error>) {
                                    if (!self) return;
                                    self->setStatus(kStatusOff);
                                    call(done);
                                });
}

void SecurityCenter::refresh(Done done) {
    setLoading(true);
    if (!cloud_) {
        fail(cloud::makeError(cloud::ErrorCode::notAuthenticated));
        setLoading(false);
        return call(done);
    }
    // Starts without a token, so each refresh reads the zone from the beginning and builds a
    // complete new list. All pages share one vector.
    fetchPage(std::nullopt, std::make_shared<std::vector<SecurityEvent>>(), std::move(done));
}

void SecurityCenter::fetchPage(std::optional<cloud::ChangeToken> token, Events collected,
                               Done done) {
    cloud_->recordZoneChanges(
        securityZoneID(), std::move(token), {}, main_,
        [self = QPointer<SecurityCenter>(this), collected,
         done = std::move(done)](Result<cloud::ZoneChanges, cloud::Error> page) mutable {
            if (!self) return;
            // A failed page drops what was collected, so the events already shown stay as they
            // were.
            if (!page) {
                self->fail(page.error());
                self->setLoading(false);
                return call(done);
            }
            for (const auto& [id, record] : page->modifications) {
                if (!record) continue;
                // A record that doesn't yield an event is skipped, and the rest of the page still
                // counts.
                auto event = SecurityEvent::fromRecord(*record, self->clock_.wallNow());
                if (!event || event->macName == kPlaceholderName) continue;
                collected->push_back(std::move(*event));
            }
            // Trimming after each page is sound: an event that isn't among the newest kMaxEvents
            // so far can't be among them once more are added. At most that many plus one page are
            // held.
            keepNewest(*collected);
            // Loading stays on between pages, and `done` travels along until the last one or a
            // failure.
            if (page->moreComing)
                return self->fetchPage(page->changeToken, std::move(collected), std::move(done));
            self->setEvents(std::move(*collected));
            self->setLoading(false);
            call(done);
        });
}

void SecurityCenter::markSeen() { notifications_.setBadgeCount(0); }

void SecurityCenter::startWatching() {
    // Each activation comes through here, so an existing watch is kept; a second one would show
    // alerts twice.
    if (watch_ || !cloud_) return;
    watch_ =
        cloud_->watch(main_, [self = QPointer<SecurityCenter>(this)](const cloud::Notification& n) {
            if (self) self->onNotification(n);
        });
}

// Stands in for the alert the system would show by itself for the subscription.
void SecurityCenter::onNotification(const cloud::Notification& n) {
    // The watch may also deliver notifications of other subscriptions, and those are not for this
    // class.
    if (n.subscriptionID != kSubscriptionID) return;
    // Both texts must match, so an event that carries the name in only one of them is still shown.
    if (n.title == kPlaceholderName && n.body == kPlaceholderName) return;
    LocalNotification alert;
    // The record name identifies the alert; it stays empty if the notification names no record.
    alert.identifier = n.recordID ? n.recordID->recordName : std::string();
    alert.title = n.title;
    alert.body = n.body;
    alert.sound = n.soundName.empty() ? NotificationSound::none : NotificationSound::standard;
    notifications_.post(alert);
    // Adds to the current badge, from 2 to 3 for example, until markSeen sets it back to zero.
    if (n.badge) notifications_.setBadgeCount(notifications_.badgeCount() + 1);
}

void SecurityCenter::fail(const cloud::Error& error) {
    setStatus(std::string(kStatusErrorPrefix) + error.localizedDescription());
}

void SecurityCenter::setStatus(std::string_view status) {
    // The signal is emitted only on a real change, and after the new value is stored, so a slot
    // that reads it gets the new text. The two setters below work the same way.
    if (status == status_) return;
    status_ = std::string(status);
    emit statusChanged();
}

void SecurityCenter::setLoading(bool loading) {
    if (loading == isLoading_) return;
    isLoading_ = loading;
    emit isLoadingChanged();
}

void SecurityCenter::setEvents(std::vector<SecurityEvent> events) {
    if (events == events_) return;
    events_ = std::move(events);
    emit eventsChanged();
}

}  // namespace kv
