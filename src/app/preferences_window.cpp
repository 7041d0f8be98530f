/*
 * Builds the server's settings page as one column and keeps its changing parts live. The
 * constructor creates the widgets, fills them once and connects them to the preferences and the
 * permissions. From then on a user's change goes out to those objects or to the server, and the
 * page redraws from what they report rather than from the click. The device list is rebuilt whole
 * each time, while the permission rows only switch between two ready-made states.
 */
#include "app/preferences_window.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "app/brand.h"
#include "platform/defaults/user_defaults.h"
#include "platform/runtime/text.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"
#include "platform/ui/text_styles.h"
#include "platform/workspace/workspace.h"
#include "server/korvaline_server.h"
#include "server/permissions.h"
#include "server/preferences.h"

namespace kv::app {

namespace {

const QColor kGreen(48, 209, 88);
const QColor kOrange(255, 159, 10);
const QColor kRed(255, 69, 58);

// A stored but empty value counts as missing, so clearing the setting brings the fallback back.
std::string pageSetting(const UserDefaults& defaults, std::string_view key, const char* fallback) {
    const auto stored = defaults.string(key);
    return stored && !stored->empty() ? *stored : std::string(fallback);
}

// The base has to be sized in points, since pointSizeF() gives -1 for a font sized in pixels. A 10
// point base with 0.85 gives 8.5.
QFont scaledFont(const QFont& base, qreal factor) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    return font;
}

// The object name is not shown; it is a handle by which code can find the label among its parent's
// children.
QLabel* namedPlainLabel(std::string_view text, QWidget* parent, const char* name) {
    QLabel* label = kv::plainLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Adds an optional bold heading and a framed box to the form and returns the box, to be filled
// through column(). An empty header leaves the heading out altogether.
QFrame* section(QVBoxLayout* form, const QString& header, QWidget* parent) {
    if (!header.isEmpty()) {
        auto* label = new QLabel(header, parent);
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        setSecondaryText(label);
        form->addWidget(label);
    }
    auto* box = new QFrame(parent);
    box->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    form->addWidget(box);
    return box;
}

// Valid only for a frame made by section(), which gives it a QVBoxLayout; the cast itself checks
// nothing.
QVBoxLayout* column(QFrame* box) { return static_cast<QVBoxLayout*>(box->layout()); }

// The symbol's name doubles as the object name, so the label tells which of two alternative icons
// was chosen.
QLabel* iconLabel(const char* symbol, const QColor& colour, int points, QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setObjectName(QString::fromLatin1(symbol));
    icon->setPixmap(kv::symbolPixmap(symbol, points, colour, 2));
    return icon;
}

}  // namespace

// The setting is read at the first call and kept for the life of the process. Later calls ignore
// their argument, so a changed address takes effect at the next start.
std::string privacyPolicyURL(const UserDefaults& defaults) {
    static const std::string page =
        pageSetting(defaults, "privacyPolicyURL", "https://korvaline.it/privacy");
    return page;
}

// Kept from the first call in the same way, in a static of its own.
std::string supportURL(const UserDefaults& defaults) {
    static const std::string page =
        pageSetting(defaults, "supportURL", "https://korvaline.it/assistenza");
    return page;
}

// Each part is created before the refresh that uses it: the device box before refreshDevices(),
// the permission rows before refreshPermissions().
PreferencesView::PreferencesView(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setObjectName("settings");
    setWindowTitle(QStringLiteral("Preferenze"));
    auto* form = new QVBoxLayout(this);
    // The two side margins add up to the 32 that the spacer at the end takes off kWidth; change
    // them together to keep the width.
    form->setContentsMargins(16, 16, 16, 16);
    form->setSpacing(10);
    // The page always takes its layout's size hint, so it resizes itself when device rows come and
    // go or the permission rows change.
    form->setSizeConstraint(QLayout::SetFixedSize);
    Preferences& prefs = services_.prefs;

    // 1. Brand.
    auto* brandRow = new QHBoxLayout();
    auto* brand = new BrandHeader(40, true, this);
    brand->setObjectName("brandHeader");
    brandRow->addWidget(brand, 0, Qt::AlignVCenter);
    brandRow->addStretch(1);
    brandRow->addWidget(new SignatureMark(16, this), 0, Qt::AlignVCenter);
    form->addLayout(brandRow);

    // 2. The switches, two-way: a change from anywhere shows here.
    QFrame* switches = section(form, {}, this);
    // Ties one check box to one setting through its getter, setter and change signal. The handlers
    // copy the member pointers and refer to the preferences object itself, so they stay valid
    // after this constructor and its lambda are gone.
    auto addSwitch = [&](const QString& title, const char* name, bool (Preferences::*get)() const,
                         void (Preferences::*set)(bool), void (Preferences::*changed)(bool)) {
        auto* box = new QCheckBox(title, switches);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked((prefs.*get)());
        connect(box, &QCheckBox::toggled, this, [box, &prefs, get, set](bool on) {
            (prefs.*set)(on);
            // A setting that could not be applied (a login entry not written) shows as it is.
            const QSignalBlocker quiet(box);
            // Reads the setting back instead of keeping the click. If the user ticks the box and
            // the setter leaves the value false, the box is unticked again, and the blocker keeps
            // that correction from calling the setter a second time.
            box->setChecked((prefs.*get)());
        });
        connect(&prefs, changed, box, [box](bool on) {
            // Without the blocker, showing a change made elsewhere would emit toggled and write
            // the same value back to the preferences.
            const QSignalBlocker quiet(box);
            box->setChecked(on);
        });
        column(switches)->addWidget(box);
    };
    addSwitch(QStringLiteral("Avvia all'accesso"), "launchAtLogin", &Preferences::launchAtLogin,
              &Preferences::setLaunchAtLogin, &Preferences::launchAtLoginChanged);
    addSwitch(QStringLiteral("Consenti connessioni via VPN"), "allowVPN", &Preferences::allowVPN,
              &Preferences::setAllowVPN, &Preferences::allowVPNChanged);
    addSwitch(QStringLiteral("Mostra stato nel pannello"), "showStatusInMenubar",
              &Preferences::showStatusInMenubar, &Preferences::setShowStatusInMenubar,
              &Preferences::showStatusInMenubarChanged);
    addSwitch(QStringLiteral("Notifiche di sicurezza sugli altri dispositivi (il cloud)"),
              "cloudNotifications", &Preferences::cloudNotifications,
              &Preferences::setCloudNotifications, &Preferences::cloudNotificationsChanged);

    // 3. Trusted devices, then how the keys are kept.
    QFrame* trusted = section(form, QStringLiteral("Dispositivi autorizzati"), this);
    // Both members must be set before the first refreshDevices(), which empties the layout and
    // parents new rows to the box. That first fill is done by hand because the signal tells only
    // of later changes.
    devices_ = trusted;
    deviceRows_ = column(trusted);
    connect(&prefs, &Preferences::trustedDevicesChanged, this, [this] { refreshDevices(); });
    refreshDevices();
    // A missing identity counts as software keys. The choice is made once, here, and sets both the
    // shield and the end of the sentence.
    const bool hardware = prefs.identity() && prefs.identity()->isHardwareBacked();
    auto* footer = new QHBoxLayout();
    footer->addWidget(hardware ? iconLabel("lock.shield.fill", kGreen, 14, this)
                               : iconLabel("lock.shield", kOrange, 14, this),
                      0, Qt::AlignTop);
    auto* keys = new QLabel(
        QStringLiteral("Cifratura end-to-end post-quantistica: X-Wing (ML-KEM-768 + X25519) + "
                       "ML-KEM-1024, AES-256-GCM, identità ML-DSA-87 + P-256") +
            (hardware ? QStringLiteral(" in un modulo di sicurezza hardware.")
                      : QStringLiteral(" (modulo di sicurezza hardware non disponibile: chiavi "
                                       "software).")),
        this);
    keys->setObjectName("securityFooter");
    keys->setWordWrap(true);
    keys->setFont(scaledFont(font(), 0.85));
    setSecondaryText(keys);
    footer->addWidget(keys, 1);
    form->addLayout(footer);

    // 4. The pages.
    auto* links = new QHBoxLayout();
    // The address is moved into the click handler, so each button owns its copy and needs nothing
    // from the constructor later.
    auto addLink = [&](const QString& title, const char* name, std::string address) {
        auto* link = new QPushButton(title, this);
        link->setObjectName(QString::fromLatin1(name));
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setFont(scaledFont(font(), 0.85));
        link->setStyleSheet(QStringLiteral("color: palette(link); border: none;"));
        connect(link, &QPushButton::clicked, this,
                [address = std::move(address)] { workspace::openURL(address); });
        links->addWidget(link);
    };
    addLink(QStringLiteral("Informativa sulla privacy"), "privacy",
            privacyPolicyURL(services_.defaults));
    addLink(QStringLiteral("Assistenza"), "support", supportURL(services_.defaults));
    links->addStretch(1);
    form->addLayout(links);

    // 5. Permissions.
    QFrame* permissions = section(form, QStringLiteral("Permessi"), this);
    column(permissions)
        ->addWidget(
            permissionRow(QStringLiteral("Registrazione schermo"), screenGranted_, screenAsk_));
    column(permissions)
        ->addWidget(permissionRow(QStringLiteral("Accessibilità (mouse e tastiera)"),
                                  accessibilityGranted_, accessibilityAsk_));
    // The two buttons exist only now: permissionRow() creates them and returns them through its
    // reference parameters, so naming and connecting must follow it.
    screenAsk_->setObjectName("grantScreen");
    accessibilityAsk_->setObjectName("grantAccessibility");
    Permissions& granted = services_.permissions;
    // The flag goes up before the request, because the guidance may be emitted while that call is
    // still running.
    connect(screenAsk_, &QPushButton::clicked, this, [this] {
        awaitingGuidance_ = true;
        services_.permissions.requestScreenCapture();
    });
    connect(accessibilityAsk_, &QPushButton::clicked, this, [this] {
        awaitingGuidance_ = true;
        services_.permissions.requestAccessibility();
    });
    // X11 has no system prompt: what to do is explained instead.
    connect(&granted, &Permissions::guidance, this, [this](const QString& text) {
        // The signal reaches every listener, whoever asked, so without the flag this page would
        // also open a box for a request made in the onboarding window. The flag is cleared before
        // the box opens because information() runs its own event loop until it is dismissed, and
        // more guidance arriving meanwhile must not stack a second box.
        if (!awaitingGuidance_) return;
        awaitingGuidance_ = false;
        QMessageBox::information(this, QStringLiteral("Korvaline"), text);
    });
    // Three signals lead to one refresh that reads both states again, so it does not matter which
    // arrives first.
    connect(&granted, &Permissions::screenRecordingChanged, this, [this] { refreshPermissions(); });
    connect(&granted, &Permissions::accessibilityChanged, this, [this] { refreshPermissions(); });
    connect(&granted, &Permissions::canPostEventsChanged, this, [this] { refreshPermissions(); });
    // Until this call a row has both its granted mark and its button; it picks one of them for
    // each row.
    refreshPermissions();

    // 6. The updater's section, between the permissions and the role.
    if (services_.updateSection)
        if (QWidget* updates = services_.updateSection(this)) form->addWidget(updates);

    // 7. Role and version.
    QFrame* about = section(form, {}, this);
    auto* role = new QHBoxLayout();
    role->addWidget(new QLabel(QStringLiteral("Ruolo di questo computer"), about));
    role->addStretch(1);
    auto* roleValue = new QLabel(QStringLiteral("Server"), about);
    setSecondaryText(roleValue);
    role->addWidget(roleValue);
    column(about)->addLayout(role);
    auto* toClient = new QPushButton(QStringLiteral("Usa questo computer come Client…"), about);
    toClient->setObjectName("useAsClient");
    // The callback is optional, and calling an empty std::function would throw; without one the
    // button does nothing.
    connect(toClient, &QPushButton::clicked, this, [this] {
        if (services_.switchToClient) services_.switchToClient();
    });
    column(about)->addWidget(toClient, 0, Qt::AlignLeft);
    auto* info = new QHBoxLayout();
    info->addWidget(new QLabel(QStringLiteral("Info"), about));
    info->addStretch(1);
    // An empty version shows as "v1.0.0", while "2.3" shows as "v2.3".
    auto* version = namedPlainLabel(
        "v" + (services_.version.empty() ? std::string("1.0.0") : services_.version), about,
        "version");
    setSecondaryText(version);
    info->addWidget(version);
    column(about)->addLayout(info);
    // As wide as the design, as tall as the content (the layout fixes the size to its hint).
    form->addSpacerItem(new QSpacerItem(kWidth - 32, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
}

// Builds both states of a row side by side and leaves the choice to refreshPermissions(). The
// label and the button go back through the reference parameters; the row itself is returned for
// the caller to place.
QWidget* PreferencesView::permissionRow(const QString& title, QLabel*& granted, QPushButton*& ask) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    layout->addStretch(1);
    granted = new QLabel(row);
    granted->setObjectName("granted");
    auto* grantedRow = new QWidget(row);
    auto* grantedLayout = new QHBoxLayout(grantedRow);
    grantedLayout->setContentsMargins(0, 0, 0, 0);
    grantedLayout->setSpacing(4);
    grantedLayout->addWidget(iconLabel("checkmark.circle.fill", kGreen, 14, grantedRow));
    granted->setText(QStringLiteral("Concesso"));
    // Adding the label to this layout moves it from the row to the inner widget that also holds
    // the check mark. refreshPermissions() relies on that: it reaches the pair through the label's
    // parent, and a label left in the row would make it hide the whole row.
    grantedLayout->addWidget(granted);
    layout->addWidget(grantedRow);
    ask = new QPushButton(QStringLiteral("Concedi…"), row);
    layout->addWidget(ask);
    return row;
}

// Hides or shows the label's parent and not the label, so that the check mark goes with its text.
// Each row ends up with either the mark or the button.
void PreferencesView::refreshPermissions() {
    const bool screen = services_.permissions.screenRecording();
    const bool accessibility = services_.permissions.canControl();
    screenGranted_->parentWidget()->setVisible(screen);
    screenAsk_->setVisible(!screen);
    accessibilityGranted_->parentWidget()->setVisible(accessibility);
    accessibilityAsk_->setVisible(!accessibility);
}

// Empties the list and builds it again from the preferences, so additions, removals and renames
// need no separate handling.
void PreferencesView::refreshDevices() {
    // Later: a "Revoca" button that changed the list is still in its click handler.
    while (QLayoutItem* item = deviceRows_->takeAt(0)) {
        // takeAt() removes the item from the layout but leaves its widget alive in the box. Hiding
        // it at once keeps the old row from being drawn among the new ones until its deferred
        // deletion.
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        // The item belongs to the caller after takeAt(), and deleting it does not delete the
        // widget it stood for.
        delete item;
    }
    const std::vector<TrustedDevice>& devices = services_.prefs.trustedDevices();
    // An empty list gets one explaining label instead of rows. It sits in the same layout, so the
    // next refresh clears it like any row.
    if (devices.empty()) {
        auto* none = new QLabel(
            QStringLiteral("Nessun dispositivo abbinato. Premi Connetti sul dispositivo: qui "
                           "comparirà la richiesta con un codice da confrontare."),
            devices_);
        none->setObjectName("noDevices");
        none->setWordWrap(true);
        setSecondaryText(none);
        deviceRows_->addWidget(none);
        return;
    }
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The size comes from the page's font and not from the system's fixed one, so fingerprints
    // match the page's other small text: 10 points gives 8.5.
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    for (const TrustedDevice& device : devices) {
        auto* row = new QWidget(devices_);
        row->setObjectName("trustedDevice");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(iconLabel("iphone", palette().color(QPalette::WindowText), 18, row));
        auto* lines = new QVBoxLayout();
        lines->setSpacing(1);
        lines->addWidget(namedPlainLabel(device.name, row, "name"));
        auto* print = namedPlainLabel(shortFingerprint(device.fingerprint), row, "fingerprint");
        print->setFont(mono);
        setSecondaryText(print);
        lines->addWidget(print);
        // The stretch gives the spare width to the name and fingerprint, which keeps the revoke
        // buttons lined up at the right edge.
        layout->addLayout(lines, 1);
        auto* revoke = new QPushButton(QStringLiteral("Revoca"), row);
        revoke->setObjectName("revoke");
        setTintedText(revoke, kRed);
        // The row goes as soon as the list changes; the copy outlives it.
        connect(revoke, &QPushButton::clicked, this,
                [this, device] { services_.server.revokeTrustedDevice(device); });
        layout->addWidget(revoke);
        deviceRows_->addWidget(row);
    }
}

// Checks the permissions again whenever the page is shown, since a grant may have changed while it
// was hidden. A difference comes back through the change signals and so reaches
// refreshPermissions().
void PreferencesView::showEvent(QShowEvent* event) {
    services_.permissions.refresh();
    QWidget::showEvent(event);
}

}  // namespace kv::app
