/*
 * Builds five tabs of controls, each bound in both directions to a shared model: the user's change
 * calls the model's setter, and the model's change signal puts the stored value back into the
 * control. The second direction runs with the control's signals blocked, otherwise showing a value
 * would count as the user choosing it. Small helpers build the boxes and rows, and they set
 * initial values before the tabs connect anything. Hooks in Services run after the matching value
 * is stored, and an empty hook is skipped.
 */
#include "client_ui/client_preferences_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <string>

#include "client/client_settings.h"
#include "client/connection_manager.h"
#include "client_ui/general_settings.h"
#include "client_ui/remote_access_section.h"
#include "client_ui/security_log_list.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_styles.h"
#include "security/security_center.h"
#include "viewer/stream_options.h"

namespace kv {

namespace {

// The value is the string that is stored and the title is what is shown. The first entry must stay
// "auto", because the theme picker falls back to index 0.
const struct {
    const char* title;
    const char* value;
} kAppearances[] = {{"Automatico", "auto"}, {"Chiaro", "light"}, {"Scuro", "dark"}};

// The desktop style's tabs with less space around their titles: five titles with their symbols
// fit the fixed width whole.
class CompactTabStyle final : public QProxyStyle {
  public:
    // Halves one metric and passes the others through: a horizontal tab space of 24 becomes 12,
    // while heights, icon sizes and the rest stay those of the desktop style.
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        const int value = QProxyStyle::pixelMetric(metric, option, widget);
        return metric == PM_TabBarTabHSpace ? value / 2 : value;
    }
};

// A tab's form: grouped boxes in a column that scrolls when the tab is too short for it.
QVBoxLayout* formPage(QWidget*& page, QWidget* parent) {
    // Two results come back: `page` is the scroll area, to be added as a tab, and the return value
    // is the layout inside it. The layout's parentWidget() is therefore the scrolled content,
    // which callers use as the parent for what they add.
    auto* scroll = new QScrollArea(parent);
    // Makes the content take the viewport's width, so wrapped notes break at the visible edge,
    // which matters with the horizontal scroll bar off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* form = new QVBoxLayout(content);
    form->setContentsMargins(16, 14, 16, 14);
    form->setSpacing(10);
    scroll->setWidget(content);
    page = scroll;
    return form;
}

// The returned layout belongs to the frame, so group->parentWidget() in the row helpers is the box
// itself and the rows are created as its children.
QVBoxLayout* group(QVBoxLayout* form) {
    auto* box = new QFrame(form->parentWidget());
    box->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);
    form->addWidget(box);
    return column;
}

// The state is set before the caller connects toggled, so opening the view does not write the
// stored value back.
QCheckBox* switchRow(QVBoxLayout* group, const QString& title, const char* name, bool on) {
    auto* box = new QCheckBox(title, group->parentWidget());
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(on);
    group->addWidget(box);
    return box;
}

QLabel* note(QVBoxLayout* group, const QString& text, const char* name) {
    auto* label = new QLabel(text, group->parentWidget());
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setFont(textFont(TextStyle::caption));
    setSecondaryText(label);
    group->addWidget(label);
    return label;
}

// A title on the left and its value on the right, as a read-only form row shows it.
QLabel* valueRow(QVBoxLayout* group, const QString& title, const QString& value, const char* name) {
    auto* row = new QHBoxLayout();
    auto* titleLabel = new QLabel(title, group->parentWidget());
    row->addWidget(titleLabel);
    row->addStretch(1);
    auto* valueLabel = new QLabel(value, group->parentWidget());
    valueLabel->setObjectName(QString::fromLatin1(name));
    // Values such as the cloud status may come from outside; as plain text, markup in them is
    // shown literally.
    valueLabel->setTextFormat(Qt::PlainText);
    // The label names the row's value for assistive software.
    valueLabel->setAccessibleName(value);
    setSecondaryText(valueLabel);
    row->addWidget(valueLabel);
    group->addLayout(row);
    return valueLabel;
}

// Strings are stored as QString, so findData() with a QString matches and toString() gives the
// text back. This overload wins over the template for a const char*, which would otherwise store
// the bare pointer.
QVariant optionData(const char* value) { return QString::fromLatin1(value); }
template <class Value>
QVariant optionData(Value value) {
    return QVariant::fromValue(value);
}

// Works for any range whose elements have a title and a value. The combo selects its first item by
// itself as soon as one is added; that happens here, before the caller connects, so it is not
// taken for a choice. The caller then selects the stored value.
template <class Options>
QComboBox* picker(QVBoxLayout* group, const QString& title, const char* name,
                  const Options& options) {
    auto* row = new QHBoxLayout();
    auto* label = new QLabel(title, group->parentWidget());
    row->addWidget(label);
    row->addStretch(1);
    auto* combo = new QComboBox(group->parentWidget());
    combo->setObjectName(QString::fromLatin1(name));
    combo->setAccessibleName(title);
    for (const auto& option : options)
        combo->addItem(QString::fromUtf8(option.title), optionData(option.value));
    label->setBuddy(combo);
    row->addWidget(combo);
    group->addLayout(row);
    return combo;
}

// Shows the option holding `value`; a stored value that no option has selects none.
template <class Value>
void select(QComboBox* combo, Value value) {
    // Without the block, showing a stored value would fire currentIndexChanged and the tab's
    // handler would save it as the user's choice. For an unmatched value findData() gives -1,
    // which clears the selection.
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(combo->findData(QVariant::fromValue(value)));
}

}  // namespace

// The services are moved into place first because the tab builders called below read services_,
// not the argument.
ClientPreferencesView::ClientPreferencesView(Services services, QWidget* parent)
    : QTabWidget(parent), services_(std::move(services)) {
    setObjectName("clientPreferences");
    setWindowTitle(QStringLiteral("Preferenze"));
    setFixedSize(kWidth, kHeight);
    setDocumentMode(true);
    auto* compact = new CompactTabStyle;
    // setStyle() does not take ownership, so the view is made the style's parent and deletes it.
    compact->setParent(this);
    tabBar()->setStyle(compact);
    setIconSize(QSize(14, 14));
    setUsesScrollButtons(false);
    tabBar()->setExpanding(true);
    addTab(generalTab(), symbolIcon("gearshape"), QStringLiteral("Generali"));
    addTab(connectionTab(), symbolIcon("network"), QStringLiteral("Connessione"));
    addTab(screenTab(), symbolIcon("display"), QStringLiteral("Schermo remoto"));
    addTab(securityTab(), symbolIcon("lock"), QStringLiteral("Sicurezza"));
    addTab(advancedTab(), symbolIcon("slider.horizontal.3"), QStringLiteral("Avanzate"));
}

// The lambda holds its own copy of the services, so the factory can outlive the caller's. The
// references inside still name the same models, and each call makes a separate view over them.
std::function<QWidget*(QWidget*)> ClientPreferencesView::factory(Services services) {
    return [services](QWidget* parent) -> QWidget* {
        return new ClientPreferencesView(services, parent);
    };
}

QWidget* ClientPreferencesView::generalTab() {
    QWidget* page = nullptr;
    QVBoxLayout* form = formPage(page, this);
    QVBoxLayout* switches = group(form);

    // A reference to the shared model, not a local object, so the lambdas that capture it stay
    // valid after this method returns.
    ClientGeneralSettings& general = services_.general;
    // Read when the view opens: the desktop's autostart entry is not watched while it lives.
    general.readLaunchAtLogin();
    auto* login = switchRow(switches, QStringLiteral("Avvia all'accesso"), "launchAtLogin",
                            general.launchAtLogin());
    // The switch says what the desktop will do at the next login, also after a failed write.
    connect(login, &QCheckBox::toggled, this, [&general, login](bool on) {
        // A false result means the write failed, and the switch goes back: turned on, refused,
        // shown off again. The block keeps that reversal from firing toggled and starting a second
        // write.
        if (general.setLaunchAtLogin(on)) return;
        const QSignalBlocker quiet(login);
        login->setChecked(!on);
    });
    // Brings in a change made through another view. With the switch as context object, the
    // connection ends when the switch is deleted.
    connect(&general, &ClientGeneralSettings::launchAtLoginChanged, login, [login](bool on) {
        const QSignalBlocker quiet(login);
        login->setChecked(on);
    });

    auto* menubar = switchRow(switches, QStringLiteral("Mostra nel pannello"), "showsMenubar",
                              general.showsMenubar());
    // The value is stored before the hook runs, so a hook that reads the setting finds the new
    // one.
    connect(menubar, &QCheckBox::toggled, this, [this](bool on) {
        services_.general.setShowsMenubar(on);
        if (services_.showsMenubarChanged) services_.showsMenubarChanged(on);
    });
    connect(&general, &ClientGeneralSettings::showsMenubarChanged, menubar, [menubar](bool on) {
        const QSignalBlocker quiet(menubar);
        menubar->setChecked(on);
    });

    auto* theme = picker(switches, QStringLiteral("Tema"), "appearance", kAppearances);
    // Any other stored value behaves as "auto".
    const auto showAppearance = [theme, &general] {
        const QSignalBlocker quiet(theme);
        // A stored "sepia" gives -1 and shows "Automatico". As signals are blocked, the odd value
        // stays stored until the user picks something.
        const int shown = theme->findData(QString::fromStdString(general.appearance()));
        theme->setCurrentIndex(shown < 0 ? 0 : shown);
    };
    showAppearance();
    connect(theme, &QComboBox::currentIndexChanged, this, [this, theme](int index) {
        // The index is -1 when nothing is selected, and then there is no item data to store.
        if (index < 0) return;
        services_.general.setAppearance(theme->itemData(index).toString().toStdString());
        if (services_.applyAppearance) services_.applyAppearance();
    });
    connect(&general, &ClientGeneralSettings::appearanceChanged, theme, showAppearance);

    SecurityCenter& security = services_.security;
    auto* alerts = switchRow(switches, QStringLiteral("Notifiche di sicurezza"), "securityAlerts",
                             security.enabled());
    connect(alerts, &QCheckBox::toggled, &security, &SecurityCenter::setEnabled);
    connect(&security, &SecurityCenter::enabledChanged, alerts, [alerts, &security] {
        const QSignalBlocker quiet(alerts);
        alerts->setChecked(security.enabled());
    });

    // Both a missing hook and a hook that returns null leave the form without the section.
    if (services_.updateSection)
        if (QWidget* updates = services_.updateSection(form->parentWidget()))
            form->addWidget(updates);
    // The stretch takes the spare height, so the boxes keep to the top instead of spreading out.
    form->addStretch(1);
    return page;
}

QWidget* ClientPreferencesView::connectionTab() {
    QWidget* page = nullptr;
    QVBoxLayout* form = formPage(page, this);
    // These settings belong to the connection manager, unlike the general ones, which arrive as
    // their own service.
    client::ClientSettings& settings = services_.manager.settings();
    QVBoxLayout* switches = group(form);

    auto* sync = switchRow(switches, QStringLiteral("Sincronizza i computer con il cloud"),
                           "cloudSync", settings.iCloudSync());
    connect(sync, &QCheckBox::toggled, &settings, &client::ClientSettings::setICloudSync);
    // The signal only says that something changed; the value is read back from the settings, so
    // the switch shows what is actually stored.
    connect(&settings, &client::ClientSettings::iCloudSyncChanged, sync, [sync, &settings] {
        const QSignalBlocker quiet(sync);
        sync->setChecked(settings.iCloudSync());
    });
    auto* vnc = switchRow(switches, QStringLiteral("Consenti Condivisione schermo (VNC)"),
                          "allowVNC", settings.allowVNC());
    connect(vnc, &QCheckBox::toggled, &settings, &client::ClientSettings::setAllowVNC);
    connect(&settings, &client::ClientSettings::allowVNCChanged, vnc, [vnc, &settings] {
        const QSignalBlocker quiet(vnc);
        vnc->setChecked(settings.allowVNC());
    });
    note(switches,
         QStringLiteral("Il VNC non è cifrato end-to-end: usalo solo attraverso una VPN."),
         "vncNote");

    // The section gets the manager and the scheduler itself and does its own wiring; this tab only
    // places it below the switches.
    form->addWidget(
        new RemoteAccessSection(services_.manager, services_.scheduler, form->parentWidget()));
    form->addStretch(1);
    return page;
}

QWidget* ClientPreferencesView::screenTab() {
    QWidget* page = nullptr;
    QVBoxLayout* form = formPage(page, this);
    client::ClientSettings& settings = services_.manager.settings();
    QVBoxLayout* pickers = group(form);

    auto* quality =
        picker(pickers, QStringLiteral("Qualità video"), "bitrate", bitratePresetOptions);
    select(quality, settings.bitrateMbps());
    // The user's choice, also of the option already shown: it ends automatic quality.
    auto chooseQuality = [quality, &settings](int index) {
        // Guards against -1, which the combo reports when its selection is cleared.
        if (index >= 0) settings.chooseBitrateMbps(quality->itemData(index).toDouble());
    };
    // Two signals are needed: currentIndexChanged fires only when the index moves, activated also
    // when the user picks the option already shown. Picking a different option fires both, so the
    // setter gets the same value twice.
    connect(quality, &QComboBox::currentIndexChanged, this, chooseQuality);
    connect(quality, &QComboBox::activated, this, chooseQuality);
    // The bitrate can change without this combo being touched; select() shows it quietly, so the
    // change does not come back as a user's choice that ends automatic quality.
    connect(&settings, &client::ClientSettings::bitrateMbpsChanged, quality,
            [quality, &settings] { select(quality, settings.bitrateMbps()); });

    auto* resolution =
        picker(pickers, QStringLiteral("Risoluzione"), "nativeResolution", resolutionOptions);
    select(resolution, settings.nativeResolution());
    // One signal is enough here, since picking the resolution already shown leaves nothing to
    // store.
    connect(resolution, &QComboBox::currentIndexChanged, this, [resolution, &settings](int index) {
        if (index >= 0) settings.setNativeResolution(resolution->itemData(index).toBool());
    });
    connect(&settings, &client::ClientSettings::nativeResolutionChanged, resolution,
            [resolution, &settings] { select(resolution, settings.nativeResolution()); });

    auto* rate = picker(pickers, QStringLiteral("Frame rate"), "fps", frameRateOptions);
    select(rate, settings.fps());
    auto chooseRate = [rate, &settings](int index) {
        if (index >= 0) settings.chooseFps(rate->itemData(index).value<std::int64_t>());
    };
    // As with quality, picking the rate already shown still counts as a choice, which only
    // activated reports.
    connect(rate, &QComboBox::currentIndexChanged, this, chooseRate);
    connect(rate, &QComboBox::activated, this, chooseRate);
    connect(&settings, &client::ClientSettings::fpsChanged, rate,
            [rate, &settings] { select(rate, settings.fps()); });

    // A fixed text, not read from the settings, so it needs no connection.
    valueRow(pickers, QStringLiteral("Codec"), QStringLiteral("HEVC (FFmpeg)"), "codec");
    form->addStretch(1);
    return page;
}

// The stack is created first because both pages are its children. The order in which they are
// added is fixed: the form is index 0 and the log is index 1, as openSecurityLog() and
// closeSecurityLog() expect.
QWidget* ClientPreferencesView::securityTab() {
    securityStack_ = new QStackedWidget(this);
    securityStack_->setObjectName("securityStack");

    QWidget* page = nullptr;
    QVBoxLayout* form = formPage(page, securityStack_);
    QVBoxLayout* summary = group(form);
    valueRow(summary, QStringLiteral("Cifratura"), QStringLiteral("Post-quantistica end-to-end"),
             "encryption");
    note(summary,
         QStringLiteral("X-Wing (ML-KEM-768 + X25519) + ML-KEM-1024, AES-256-GCM, identità "
                        "ML-DSA-87 + P-256."),
         "algorithms");
    SecurityCenter& security = services_.security;
    QLabel* status = valueRow(summary, QStringLiteral("Avvisi del cloud"),
                              fromUtf8(security.status()), "alertsStatus");
    connect(&security, &SecurityCenter::statusChanged, status, [status, &security] {
        status->setText(fromUtf8(security.status()));
        // valueRow() set the accessible name once from the first value, so it has to follow the
        // text or assistive software would keep reading the old status.
        status->setAccessibleName(status->text());
    });
    auto* link = new QPushButton(QStringLiteral("Registro accessi"), summary->parentWidget());
    link->setObjectName("securityLogLink");
    link->setIcon(symbolIcon("chevron.right"));
    link->setLayoutDirection(Qt::RightToLeft);  // the chevron after the title
    link->setFlat(true);
    connect(link, &QPushButton::clicked, this, [this] { openSecurityLog(); });
    summary->addWidget(link, 0, Qt::AlignLeft);
    form->addStretch(1);
    securityStack_->addWidget(page);

    auto* logPage = new QWidget(securityStack_);
    auto* logColumn = new QVBoxLayout(logPage);
    logColumn->setContentsMargins(12, 8, 12, 12);
    auto* back = new QPushButton(symbolIcon("chevron.left"), QStringLiteral("Sicurezza"), logPage);
    back->setObjectName("back");
    back->setFlat(true);
    // Qt ignores the shortcut of a hidden button, so the Back key acts only while the log page is
    // on.
    back->setShortcut(QKeySequence::Back);
    connect(back, &QPushButton::clicked, this, [this] { closeSecurityLog(); });
    logColumn->addWidget(back, 0, Qt::AlignLeft);
    securityLog_ = new SecurityLogList(services_.security, logPage);
    // The stretch factor gives the list all the height left under the back button.
    logColumn->addWidget(securityLog_, 1);
    securityStack_->addWidget(logPage);
    return securityStack_;
}

// Both pages exist from the start, so stepping in and out only switches between them and the log
// list is not rebuilt.
void ClientPreferencesView::openSecurityLog() { securityStack_->setCurrentIndex(1); }

void ClientPreferencesView::closeSecurityLog() { securityStack_->setCurrentIndex(0); }

QWidget* ClientPreferencesView::advancedTab() {
    QWidget* page = nullptr;
    QVBoxLayout* form = formPage(page, this);
    QVBoxLayout* role = group(form);
    valueRow(role, QStringLiteral("Ruolo di questo computer"), QStringLiteral("Client"), "role");
    auto* toServer =
        new QPushButton(QStringLiteral("Usa questo computer come Server…"), role->parentWidget());
    toServer->setObjectName("useAsServer");
    // The button stores nothing itself; the switch of role is left entirely to the hook.
    connect(toServer, &QPushButton::clicked, this, [this] {
        if (services_.useAsServer) services_.useAsServer();
    });
    role->addWidget(toServer, 0, Qt::AlignLeft);
    form->addStretch(1);
    return page;
}

}  // namespace kv
