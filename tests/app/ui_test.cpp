// The shell's widgets and the shared look on a private X desktop: the role picker, the tray
// menu's shortcuts, relative times, peer text, symbols and palettes.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <cmath>
#include <vector>

#include "app/contrast.h"
#include "app/menu_shortcuts.h"
#include "app/role_picker_view.h"
#include "platform/defaults/user_defaults.h"
#include "platform/storage/temp_dir.h"
#include "platform/ui/appearance.h"
#include "platform/ui/peer_text.h"
#include "platform/ui/relative_time.h"
#include "platform/ui/scroll_area_accessible.h"
#include "platform/ui/symbols.h"
#include "platform/ui/text_colour.h"
#include "support/virtual_scheduler.h"

namespace kv {
namespace {

QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// Where screenshots go to be looked at: the test's working folder.
void saveScreenshot(QWidget& widget, const char* name) {
    EXPECT_TRUE(widget.grab().save(QString::fromLatin1(name)));
}

bool near(QColor a, QColor b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

class RolePickerTest : public testing::Test {
  protected:
    RolePickerTest() {
        QApplication::setPalette(lightPalette());
        picker = std::make_unique<RolePickerView>(
            sched, [this](MacRole role) { confirmed.push_back(role); });
        picker->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(picker.get(), 30000));
    }
    ~RolePickerTest() override {
        picker.reset();
        sched.advance(std::chrono::seconds(1));
    }
    void pressReturn() {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(picker.get(), &press);
    }
    // Inside the card's plate, clear of its text (bottom right).
    QColor plate(MacRole role) {
        RoleCard* card = picker->card(role);
        return card->grab().toImage().pixelColor(card->width() - 30, card->height() - 12);
    }

    test::VirtualScheduler sched;
    std::unique_ptr<RolePickerView> picker;
    std::vector<MacRole> confirmed;
};

TEST_F(RolePickerTest, StartsWithNoRoleAndADisabledButtonThatReturnDoesNotPress) {
    EXPECT_EQ(labelText(*picker, "title"), "Benvenuto in Korvaline");
    EXPECT_EQ(labelText(*picker, "question"), "Come vuoi usare questo computer?");
    EXPECT_EQ(labelText(*picker, "footnote"),
              "Potrai cambiarlo in qualsiasi momento dalle Preferenze.");
    EXPECT_EQ(labelText(*picker->card(MacRole::server), "title"), "Server");
    EXPECT_EQ(labelText(*picker->card(MacRole::client), "title"), "Client");
    EXPECT_EQ(labelText(*picker->card(MacRole::client), "detail"),
              "Usa questo computer per controllarne un altro, con mouse, trackpad e tastiera "
              "veri.");
    EXPECT_EQ(picker->width(), 680);
    EXPECT_EQ(picker->card(MacRole::server)->size(), QSize(280, 220));
    EXPECT_EQ(picker->confirmButton()->text(), "Scegli un ruolo");
    EXPECT_FALSE(picker->confirmButton()->isEnabled());
    EXPECT_FALSE(picker->selected());
    // Both plates in the quiet fill.
    EXPECT_TRUE(near(plate(MacRole::server), plate(MacRole::client), 2));
    EXPECT_FALSE(near(plate(MacRole::client), lightPalette().color(QPalette::Highlight), 60));
    saveScreenshot(*picker, "picker-none.png");

    pressReturn();
    picker->confirmButton()->click();
    EXPECT_TRUE(confirmed.empty());
}

TEST_F(RolePickerTest, AClickedCardIsSelectedAndReturnConfirmsIt) {
    QTest::mouseClick(picker->card(MacRole::client), Qt::LeftButton);
    EXPECT_EQ(picker->selected(), MacRole::client);
    EXPECT_TRUE(picker->card(MacRole::client)->selected());
    EXPECT_FALSE(picker->card(MacRole::server)->selected());
    EXPECT_EQ(picker->confirmButton()->text(), "Usa come Client");
    EXPECT_TRUE(picker->confirmButton()->isEnabled());
    // The selected plate takes the accent colour; the other keeps the quiet fill.
    EXPECT_TRUE(near(plate(MacRole::client), lightPalette().color(QPalette::Highlight), 40))
        << plate(MacRole::client).name().toStdString();
    EXPECT_FALSE(near(plate(MacRole::server), lightPalette().color(QPalette::Highlight), 60));
    saveScreenshot(*picker, "picker-client.png");

    // Choosing the other card moves the selection; nothing deselects.
    QTest::mouseClick(picker->card(MacRole::server), Qt::LeftButton);
    QTest::mouseClick(picker->card(MacRole::server), Qt::LeftButton);
    EXPECT_EQ(picker->selected(), MacRole::server);
    EXPECT_EQ(picker->confirmButton()->text(), "Usa come Server");
    EXPECT_FALSE(picker->card(MacRole::client)->selected());

    pressReturn();
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0], MacRole::server);
}

// A widget that takes every shortcut for itself, as the remote screen's canvas does.
class ClaimsShortcuts final : public QWidget {
  public:
    ClaimsShortcuts() { setFocusPolicy(Qt::StrongFocus); }

  protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        return QWidget::event(event);
    }
};

TEST(MenuShortcuts, TheMenusShortcutsWorkInAnyWindowUnlessTheFocusedWidgetClaimsThem) {
    QMenu menu;
    std::vector<QString> chosen;
    auto item = [&](const QString& title, QKeySequence keys) {
        QAction* action = menu.addAction(title);
        action->setShortcut(keys);
        QObject::connect(action, &QAction::triggered,
                         [&chosen, title] { chosen.push_back(title); });
        return action;
    };
    item(QStringLiteral("Preferenze…"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    item(QStringLiteral("Esci"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    item(QStringLiteral("Spento"), QKeySequence(Qt::CTRL | Qt::Key_D))->setEnabled(false);
    QMenu* shown = &menu;
    MenuShortcuts shortcuts([&shown] { return shown; }, nullptr);

    // Two windows of the program: one with a text field, one with a widget that claims keys.
    QWidget first;
    auto* field = new QLineEdit(&first);
    first.show();
    ClaimsShortcuts canvas;
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first, 30000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas, 30000));

    struct Case {
        QWidget* target;
        Qt::Key key;
        std::vector<QString> chosen;
    };
    const Case cases[] = {
        {field, Qt::Key_Comma, {QStringLiteral("Preferenze…")}},
        {field, Qt::Key_Q, {QStringLiteral("Esci")}},
        {&first, Qt::Key_Q, {QStringLiteral("Esci")}},
        {field, Qt::Key_D, {}},    // a disabled item
        {field, Qt::Key_W, {}},    // no item has it
        {&canvas, Qt::Key_Q, {}},  // claimed by the widget
    };
    for (const Case& c : cases) {
        chosen.clear();
        QTest::keyClick(c.target, c.key, Qt::ControlModifier);
        EXPECT_EQ(chosen, c.chosen) << c.target->metaObject()->className() << " " << c.key;
    }
    // Without a menu no key is taken.
    shown = nullptr;
    chosen.clear();
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(chosen.empty());
}

// The header, both cards (one selected, on the accent plate) and the footnote read at 4.5:1 in
// both themes, the dark one switched to while the window is open.
TEST_F(RolePickerTest, TextsReadInBothThemesOnEitherCard) {
    QTest::mouseClick(picker->card(MacRole::client), Qt::LeftButton);
    EXPECT_EQ(test::illegibleInBothThemes(*picker, "picker-client"), std::vector<std::string>{});
}

// The prominent button's white label reads at 4.5:1 on the face the style draws, in both themes.
TEST_F(RolePickerTest, TheConfirmButtonsLabelReadsOnItsFace) {
    QTest::mouseClick(picker->card(MacRole::server), Qt::LeftButton);
    for (const auto& [theme, palette] :
         {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
        QApplication::setPalette(palette);
        QCoreApplication::processEvents();
        QPushButton* button = picker->confirmButton();
        const QImage face = button->grab().toImage();
        // Clear of the centred label and of the rounded corners.
        const QColor under = face.pixelColor(10, face.height() / 2);
        EXPECT_GE(contrastRatio(palette.color(QPalette::HighlightedText), under), 4.5)
            << theme << " " << under.name().toStdString();
    }
    QApplication::setPalette(lightPalette());
}

TEST(RelativeTime, ItalianNamedFormsElseTheLargestWholeUnit) {
    const Date now = Date::fromSince1970(1'750'000'000);
    constexpr double kDay = 86400;
    const struct {
        double offset;
        const char* text;
    } cases[] = {
        {0, "ora"},
        {-0.4, "ora"},
        {-1, "1 secondo fa"},
        {-30, "30 secondi fa"},
        {90, "tra 1 minuto"},
        {-150, "2 minuti fa"},
        {-3 * 3600, "3 ore fa"},
        {3 * 3600 + 59, "tra 3 ore"},
        {-kDay, "ieri"},
        {-2 * kDay, "l\u2019altro ieri"},
        {kDay, "domani"},
        {2 * kDay + 5, "dopodomani"},
        {-3 * kDay, "3 giorni fa"},
        {-7 * kDay, "settimana scorsa"},
        {-15 * kDay, "2 settimane fa"},
        {8 * kDay, "settimana prossima"},
        {-31 * kDay, "mese scorso"},
        {-70 * kDay, "2 mesi fa"},
        {-400 * kDay, "anno scorso"},
        {-800 * kDay, "2 anni fa"},
        {800 * kDay, "tra 2 anni"},
        {NAN, "ora"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeTimeText(Date{now.sinceReference + c.offset}, now).toStdString(), c.text)
            << c.offset;
}

TEST(PeerText, NamesAreShownAsWrittenInLabelsAndMenus) {
    EXPECT_EQ(menuText(std::string_view("Tom & Jerry && co")), "Tom && Jerry &&&& co");
    EXPECT_EQ(menuText(std::string_view("&Esci")), "&&Esci");
    std::unique_ptr<QLabel> label(plainLabel("<b>iPad</b> di <i>Anna</i>"));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<b>iPad</b> di <i>Anna</i>");
    // Rich text would draw "iPad di Anna"; plain text is wider by the tags it shows.
    QLabel rich(QStringLiteral("<b>iPad</b> di <i>Anna</i>"));
    EXPECT_GT(label->sizeHint().width(), rich.sizeHint().width());
}

TEST(Symbols, EveryNameGivesAnIconTintedAsAsked) {
    for (const char* name :
         {"checkmark.circle.fill", "display", "exclamationmark.triangle.fill", "keyboard",
          "ellipsis", "menubar.dock.rectangle", "macbook.and.iphone", "hand.point.right.fill",
          "hand.raised.fill", "lock.shield.fill", "globe.europe.africa.fill"}) {
        SCOPED_TRACE(name);
        const QIcon icon = symbolIcon(name);
        ASSERT_FALSE(icon.isNull());
        const QImage image = symbolPixmap(name, 34, QColor(0x00, 0x7A, 0xFF)).toImage();
        ASSERT_FALSE(image.isNull());
        // Every painted pixel takes the tint.
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() < 200) continue;
                ++painted;
                EXPECT_TRUE(near(c, QColor(0x00, 0x7A, 0xFF), 2)) << x << "," << y;
            }
        EXPECT_GT(painted, 10);
    }
    EXPECT_EQ(symbolThemeName("display"), "video-display-symbolic");
    EXPECT_EQ(symbolThemeName("macbook.and.iphone"), "") << "drawn by us";
}

// The colour of the most opaque pixel: a symbol's ink.
QColor inkOf(const QImage& image) {
    QColor ink(Qt::transparent);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > ink.alpha()) ink = image.pixelColor(x, y);
    return ink;
}

// A destructive button's red label reads on the face the style draws, in both themes.
TEST(TintedText, AButtonsTintReadsOnItsFace) {
    for (const auto& [theme, palette] :
         {std::pair{"light", lightPalette()}, std::pair{"dark", darkPalette()}}) {
        QApplication::setPalette(palette);
        QWidget window;
        auto* button = new QPushButton(QStringLiteral("Revoca"), &window);
        (new QHBoxLayout(&window))->addWidget(button);
        setTintedText(button, QColor(255, 69, 58));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
        const QImage face = button->grab().toImage();
        // Clear of the centred label and of the frame.
        const QColor under = face.pixelColor(6, face.height() / 2);
        EXPECT_GE(contrastRatio(button->palette().color(QPalette::ButtonText), under), 4.5)
            << theme << " " << under.name().toStdString();
    }
    QApplication::setPalette(lightPalette());
}

// Symbols are drawn in the text colour of the theme at the time they paint: after a switch
// between light and dark, icons (the theme's and ours) show the new one.
TEST(Symbols, IconsTakeTheThemesTextColourWhenTheyPaint) {
    for (const QPalette& palette : {darkPalette(), lightPalette()}) {
        QApplication::setPalette(palette);
        const QColor text = palette.color(QPalette::WindowText);
        for (const char* name :
             {"display", "gearshape", "macbook.and.iphone", "hand.raised.fill"}) {
            SCOPED_TRACE(name);
            const QColor ink = inkOf(symbolIcon(name).pixmap(24).toImage());
            EXPECT_TRUE(near(ink, text, 8)) << ink.name().toStdString();
        }
    }
}

TEST(Appearance, TheSettingPicksThePaletteAtOnceAndAutoFollowsTheDesktop) {
    test::TempDir tmp;
    UserDefaults defaults(tmp.path() / "defaults.json");
    AppearanceController appearance(defaults);
    std::vector<ColorScheme> seen;
    QObject::connect(&appearance, &AppearanceController::schemeChanged,
                     [&](ColorScheme s) { seen.push_back(s); });
    appearance.apply();
    EXPECT_EQ(appearance.appearance(), "auto");
    // This desktop has no portal: auto is light.
    EXPECT_EQ(appearance.scheme(), ColorScheme::light);
    appearance.setAppearance("dark");
    EXPECT_EQ(defaults.string("appearance"), "dark");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              darkPalette().color(QPalette::Window));
    appearance.setAppearance("light");
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              lightPalette().color(QPalette::Window));
    appearance.setAppearance("sepia");
    EXPECT_EQ(appearance.scheme(), ColorScheme::light);
    EXPECT_EQ((std::vector<ColorScheme>{ColorScheme::light, ColorScheme::dark, ColorScheme::light}),
              seen);
}

// On "auto" the desktop's preference decides, as the portal says it at start and as it changes.
TEST(Appearance, AutoFollowsThePortalsColourScheme) {
    QProcess portal;
    portal.start(QStringLiteral(KV_FAKE_PORTAL), {QStringLiteral("1")});
    ASSERT_TRUE(portal.waitForStarted());
    auto* bus = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return bus->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")); },
        20000));

    test::TempDir tmp;
    UserDefaults defaults(tmp.path() / "defaults.json");
    AppearanceController appearance(defaults);
    appearance.apply();
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.scheme() == ColorScheme::dark; }, 20000))
        << "the portal prefers dark";
    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
              darkPalette().color(QPalette::Window));

    portal.write("2\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.scheme() == ColorScheme::light; }, 20000))
        << "the desktop switched to light";
    // A fixed choice ignores the desktop.
    appearance.setAppearance("dark");
    portal.write("2\n");
    QTest::qWait(200);
    EXPECT_EQ(appearance.scheme(), ColorScheme::dark);
    appearance.setAppearance("auto");
    EXPECT_EQ(appearance.scheme(), ColorScheme::light) << "back to what the desktop said last";

    portal.closeWriteChannel();
    EXPECT_TRUE(portal.waitForFinished(10000));
}

TEST(ScrollAreaAccessible, AChildAskedForAfterAScrollBarHidIsNoneNotACrash) {
    installScrollAreaAccessible();
    QScrollArea area;
    auto* content = new QWidget;
    content->resize(100, 2000);
    area.setWidget(content);
    area.resize(200, 200);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    ASSERT_TRUE(QTest::qWaitFor([&] { return area.verticalScrollBar()->isVisible(); }));
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&area);
    ASSERT_NE(iface, nullptr);
    // An accessibility client counts the viewport and the scroll bar...
    const int count = iface->childCount();
    ASSERT_EQ(count, 2);
    EXPECT_EQ(iface->child(0)->object(), area.viewport());
    EXPECT_EQ(iface->indexOfChild(iface->child(1)), 1);
    // ...the content shrinks and the bar hides before it asks for the last child.
    content->resize(100, 50);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !area.verticalScrollBar()->isVisible(); }));
    EXPECT_EQ(iface->child(count - 1), nullptr);
    EXPECT_EQ(iface->childCount(), 1);
}

}  // namespace
}  // namespace kv
