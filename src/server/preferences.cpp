/*
 * Loads the server's settings, identity and trusted devices at construction, then keeps memory,
 * storage and observers in step. The constructor needs its order: the directory is prepared before
 * the files in it are read. Changes to trust go through memory first, then a signal, then a write
 * of the whole list, so a failed write leaves the running process with the new list. Damaged files
 * are set aside rather than overwritten.
 */
#include "server/preferences.h"

#include <QtGlobal>
#include <algorithm>

#include "platform/crypto/crypto.h"

namespace kv {

namespace {

// With no default case, the compiler can warn when a new error value has no text here; the last
// return serves values outside the enumeration.
const char* describe(IdentityError error) {
    switch (error) {
        case IdentityError::keyGenerationFailed:
            return "generazione delle chiavi non riuscita";
        case IdentityError::hardwareKeyUnavailable:
            return "chiave hardware non disponibile";
        case IdentityError::invalidStoredKey:
            return "chiave salvata non valida";
        case IdentityError::signingFailed:
            return "firma non riuscita";
    }
    return "errore sconosciuto";
}

// `what` is an Italian infinitive that completes the sentence: "leggere" gives "Impossibile
// leggere l'identità crittografica: …".
[[noreturn]] void identityFailure(const char* what, const std::string& description) {
    qFatal("Impossibile %s l'identità crittografica: %s", what, description.c_str());
    std::abort();  // qFatal does not return; this tells the compiler so
}

bool sameBytes(const Bytes& a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

Preferences::Preferences(const Clock& clock, UserDefaults& defaults, LaunchAtLogin& launchAtLogin,
                         std::filesystem::path directory, SystemLog& log, QObject* parent)
    : QObject(parent),
      clock_(clock),
      defaults_(defaults),
      launch_(launchAtLogin),
      directory_(std::move(directory)),
      log_(log, "storage") {
    // A switch that was never stored counts as on. Launch at login is not kept in the defaults:
    // its value comes from the login entry itself.
    allowVPN_ = defaults_.boolValue(kAllowVPNKey).value_or(true);
    cloudNotifications_ = defaults_.boolValue(kCloudNotificationsKey).value_or(true);
    showStatusInMenubar_ = defaults_.boolValue(kShowStatusInMenubarKey).value_or(true);
    launchAtLogin_ = launch_.isEnabled();
    if (auto made = ensurePrivateDirectory(directory_); !made)
        log_.error("cartella dei dati: " + made.error().message);
    auto identity = loadOrCreateIdentity(identityFile(), clock_, log);
    if (!identity) identityFailure("leggere", identity.error().message);
    identity_ = std::move(*identity);
    loadTrustedDevices();
}

Result<std::shared_ptr<const DeviceIdentity>, StorageError> Preferences::loadOrCreateIdentity(
    const std::filesystem::path& path, const Clock& clock, SystemLog& log) {
    auto bytes = readFile(path);
    // Only a missing file (ENOENT) leads on to a new identity. Any other read error, such as
    // denied access, goes back to the constructor, which stops the process.
    if (!bytes && bytes.error().code != ENOENT) return fail(bytes.error());
    if (bytes) {
        if (auto stored = json::decode<DeviceIdentity::Stored>(*bytes)) {
            // Bytes that decode but do not restore to an identity fall through to the same
            // set-aside as bytes that do not decode.
            if (auto restored = DeviceIdentity::fromStored(*stored)) return std::move(*restored);
        }
        // A damaged file may still matter to someone (or come back to life with the right key
        // store): keep it beside the new one rather than write over it.
        if (!setAside(path, clock))
            return fail(StorageError{EEXIST, "cannot set aside the damaged " + path.string()});
    }
    // The pair holds the usable identity first and its storable form second. Failing to generate
    // or encode it ends the process here instead of returning an error.
    auto made = DeviceIdentity::generate();
    if (!made) identityFailure("creare", describe(made.error()));
    auto encoded = json::encode(made->second);
    if (!encoded) identityFailure("creare", encoded.error().message);
    // Every pairing made in this run is lost at the next start: say so where it can be seen.
    if (auto written = writeFileAtomically(path, *encoded); !written)
        Logger(log, "storage")
            .error("identità non salvata, i dispositivi abbinati ora andranno riabbinati: " +
                   written.error().message);
    return std::shared_ptr<const DeviceIdentity>(std::move(made->first));
}

void Preferences::loadTrustedDevices() {
    const auto path = trustedDevicesFile();
    auto bytes = readWholeFile(path);
    // A missing file is the normal first start and leaves the list empty. One that exists but
    // cannot be read is moved away, so that a later save does not replace it.
    if (!bytes) {
        if (pathExists(path)) setAside(path, clock_);
        return;
    }
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_array()) {
        setAside(path, clock_);
        return;
    }
    std::vector<TrustedDevice> devices;
    bool damaged = false;
    // Elements are decoded one by one, so a bad record does not cost the others. With three
    // elements and the second unreadable, two devices load, the file is set aside and a new one is
    // written with those two. If setting aside fails, nothing is written and the damaged file
    // stays in place.
    for (const auto& element : *parsed) {
        if (auto device = json::decodeJson<TrustedDevice>(element))
            devices.push_back(std::move(*device));
        else
            damaged = true;
    }
    setTrustedDevices(std::move(devices));
    // The unreadable elements survive in the set-aside copy; the file keeps the readable ones,
    // so the next start trusts the same devices.
    if (damaged && setAside(path, clock_)) (void)saveTrustedDevices();  // it logs a failure
}

// `changed` points to the signal that belongs to `field`. The default is written even without a
// change: setAllowVPN(true) on a fresh start signals nothing but stores the key.
void Preferences::setSwitch(bool& field, bool value, std::string_view key,
                            void (Preferences::*changed)(bool)) {
    const bool differs = field != value;
    field = value;
    if (differs) emit(this->*changed)(value);
    defaults_.setBool(key, value);
}

void Preferences::setAllowVPN(bool value) {
    setSwitch(allowVPN_, value, kAllowVPNKey, &Preferences::allowVPNChanged);
}
void Preferences::setCloudNotifications(bool value) {
    setSwitch(cloudNotifications_, value, kCloudNotificationsKey,
              &Preferences::cloudNotificationsChanged);
}
void Preferences::setShowStatusInMenubar(bool value) {
    setSwitch(showStatusInMenubar_, value, kShowStatusInMenubarKey,
              &Preferences::showStatusInMenubarChanged);
}

// The entry is applied even when the value is unchanged, so setting the same value again repairs
// an entry that was altered elsewhere.
void Preferences::setLaunchAtLogin(bool value) {
    if (launchAtLogin_ != value) {
        launchAtLogin_ = value;
        emit launchAtLoginChanged(value);
    }
    applyLaunchAtLogin();
}

// On failure this calls the setter again, which calls back here. If turning it on fails while the
// entry is off, the value goes back to false, observers hear true and then false, and the nested
// call returns at the first line because value and entry agree.
void Preferences::applyLaunchAtLogin() {
    if (launchAtLogin_ == launch_.isEnabled()) return;
    bool ok = false;
    if (launchAtLogin_) {
        if (auto exe = LaunchAtLogin::currentExecutable()) ok = launch_.registerEntry(*exe);
    } else {
        ok = launch_.unregisterEntry();
    }
    // Back to what the system really does; that set finds nothing left to apply.
    if (!ok) setLaunchAtLogin(launch_.isEnabled());
}

void Preferences::setTrustedDevices(std::vector<TrustedDevice> devices) {
    // Compares with the current list, so callers must pass an edited copy: a list changed in place
    // would show no difference and send no signal.
    if (devices == trustedDevices_) return;
    trustedDevices_ = std::move(devices);
    emit trustedDevicesChanged();
}

bool Preferences::isTrusted(ByteView fingerprint) const {
    return std::ranges::any_of(
        trustedDevices_, [&](const auto& d) { return sameBytes(d.fingerprint, fingerprint); });
}

void Preferences::addTrustedDevice(const std::string& name, ByteView fingerprint) {
    std::vector<TrustedDevice> devices = trustedDevices_;
    // Pairing a known fingerprint again drops the old record first, which keeps one record per
    // fingerprint and retires the previous access key.
    std::erase_if(devices, [&](const auto& d) { return sameBytes(d.fingerprint, fingerprint); });
    devices.push_back({name, Bytes(fingerprint.begin(), fingerprint.end()), clock_.wallNow(),
                       crypto::randomBytes(kAccessKeySize)});
    setTrustedDevices(std::move(devices));
    (void)saveTrustedDevices();  // the list in memory stays authoritative; a failure is logged
}

std::optional<Bytes> Preferences::accessKey(ByteView fingerprint) {
    auto it = std::ranges::find_if(
        trustedDevices_, [&](const auto& d) { return sameBytes(d.fingerprint, fingerprint); });
    if (it == trustedDevices_.end()) return std::nullopt;
    if (it->accessKey) return it->accessKey;
    // The record is edited in place, so the signal has to be emitted here rather than by
    // setTrustedDevices().
    it->accessKey = crypto::randomBytes(kAccessKeySize);
    // Copied before the signal, because a slot may replace the list and leave `it` dangling.
    Bytes key = *it->accessKey;
    emit trustedDevicesChanged();
    (void)saveTrustedDevices();  // the list in memory stays authoritative; a failure is logged
    return key;
}

// Devices whose key has not been made yet are left out; accessKey() makes it on demand.
std::vector<Bytes> Preferences::trustedAccessKeys() const {
    std::vector<Bytes> keys;
    for (const auto& d : trustedDevices_)
        if (d.accessKey) keys.push_back(*d.accessKey);
    return keys;
}

void Preferences::revokeTrustedDevice(const TrustedDevice& device) {
    // `device` may refer to an element of trustedDevices_ itself. Erasing from a copy keeps that
    // reference valid while the fingerprints are compared.
    std::vector<TrustedDevice> devices = trustedDevices_;
    std::erase_if(devices, [&](const auto& d) { return d.fingerprint == device.fingerprint; });
    setTrustedDevices(std::move(devices));
    (void)saveTrustedDevices();  // the list in memory stays authoritative; a failure is logged
}

bool Preferences::saveTrustedDevices() {
    // The list is encoded completely before the file is touched, so an encoding failure leaves the
    // saved list as it was.
    auto bytes = json::encode(trustedDevices_);
    if (!bytes) {
        log_.error("dispositivi fidati non salvati: " + bytes.error().message);
        return false;
    }
    auto written = writeFileAtomically(trustedDevicesFile(), *bytes);
    if (!written) log_.error("dispositivi fidati non salvati: " + written.error().message);
    return written.ok();
}

}  // namespace kv
