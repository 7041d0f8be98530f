// What the server role's menu, status and help windows say, as tables, and the tray's images.

#include <gtest/gtest.h>

#include <QImage>
#include <set>

#include "app/server_status.h"
#include "app/status_image.h"
#include "support/qstring_print.h"

namespace kv::app {
namespace {

using Kind = KorvalineServer::State::Kind;

// A status in the listening state that the cases below vary by two things: whether a device is
// named and whether it is paused. With no arguments nobody is connected.
ServerStatus listening(std::optional<std::string> client = std::nullopt, bool paused = false) {
    ServerStatus s;
    s.state = {Kind::listening, {}};
    s.clientName = std::move(client);
    s.isSuspended = paused;
    return s;
}

TEST(ServerTexts, StatusLineStateTextAndBadgeFollowTheState) {
    // Left at its defaults, so its row also pins that a fresh status reads as starting up.
    ServerStatus starting;
    ServerStatus failed;
    failed.state = {Kind::failed, "porta 51920 occupata"};
    // The failure outranks a device still named; a pause outranks the device in control.
    failed.clientName = "iPad di Anna";
    const struct {
        ServerStatus status;
        const char* menuLine;
        const char* stateLine;
        BadgeColour badge;
    } cases[] = {
        {starting, "◌ Avvio in corso…", "Avvio in corso…", BadgeColour::orange},
        {failed, "⚠︎ Errore: porta 51920 occupata", "porta 51920 occupata", BadgeColour::red},
        {listening(), "○ In attesa del dispositivo", "In attesa del dispositivo",
         BadgeColour::blue},
        {listening("iPad di Anna"), "● Connessione attiva — iPad di Anna", "Connessione attiva",
         BadgeColour::green},
        {listening("iPad di Anna", true),
         "◐ In attesa di «iPad di Anna» — app in background, la sessione resta aperta 30 secondi",
         "In attesa di «iPad di Anna» (app in background)", BadgeColour::orange},
    };
    // One status goes through all three functions, so the menu line, the window's text and the
    // badge are checked against each other's row.
    for (const auto& c : cases) {
        EXPECT_EQ(menuStatusLine(c.status), QString::fromUtf8(c.menuLine));
        EXPECT_EQ(stateText(c.status), QString::fromUtf8(c.stateLine));
        EXPECT_EQ(badgeColour(c.status), c.badge) << c.stateLine;
    }
}

// A named device decides the symbol before the model is looked at: "MacBook Pro" with a client
// gives the paired symbol, not a laptop. A model that matches nothing, such as the ThinkPad, gets
// the same symbol as an iMac.
TEST(ServerTexts, BadgeSymbolByDeviceThenModel) {
    const struct {
        std::optional<std::string> client;
        const char* model;
        const char* symbol;
    } cases[] = {
        {"iPad di Anna", "MacBook Pro", "macbook.and.iphone"},
        {std::nullopt, "MacBook Air", "laptopcomputer"},
        {std::nullopt, "Mac mini", "macmini"},
        {std::nullopt, "Mac Studio", "macstudio"},
        {std::nullopt, "MacPro7,1", "macpro.gen3"},
        {std::nullopt, "iMac", "desktopcomputer"},
        {std::nullopt, "ThinkPad X1 Carbon", "desktopcomputer"},
    };
    // Both sides are C strings, so STREQ compares their characters; EXPECT_EQ would compare
    // pointers.
    for (const auto& c : cases)
        EXPECT_STREQ(deviceSymbol(listening(c.client), c.model), c.symbol) << c.model;
}

TEST(ServerTexts, NumbersAndAddresses) {
    // The frame rate rounds to a whole number (29.6 to 30), the bit rate to one decimal (12.34 to
    // 12.3).
    EXPECT_EQ(performanceText(29.6, 12.34), QStringLiteral("30 fps · 12.3 Mbps"));
    // With no addresses the list between the colon and the dash is empty, which leaves two spaces
    // in a row.
    EXPECT_EQ(addressLine({}, 51920),
              QStringLiteral("Indirizzi di questo computer:  — porta 51920"));
    EXPECT_EQ(addressLine({"192.168.1.20", "10.8.0.2"}, 40123),
              QStringLiteral("Indirizzi di questo computer: 192.168.1.20, 10.8.0.2 — porta 40123"));
}

TEST(TrayImage, FlagsFollowTheSettingTheDevicesAndTheBlink) {
    // A request counts without any device in control: the flags exist, with the first one false
    // and the last one true.
    ServerStatus requesting = listening();
    requesting.accessRequester = "iPhone di Luca";
    ServerStatus pausedDark = listening("iPad di Anna", true);
    pausedDark.blinkOn = false;
    ServerStatus steady = listening("iPad di Anna");
    steady.blinkOn = false;  // only a pause blinks
    const struct {
        ServerStatus status;
        bool setting;
        // Empty means the plain icon: the setting is off, or no device is connected or asking.
        // Otherwise the flags are device in control, blink phase, access request.
        std::optional<TrayFlags> flags;
    } cases[] = {
        {listening("iPad di Anna"), false, std::nullopt},
        {listening(), true, std::nullopt},
        {listening("iPad di Anna"), true, TrayFlags{true, true, false}},
        {requesting, true, TrayFlags{false, true, true}},
        {pausedDark, true, TrayFlags{true, false, false}},
        {steady, true, TrayFlags{true, true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(trayFlags(c.status, c.setting), c.flags);
}

// Pixels at logical points of a tray image.
QColor at(const QImage& image, double x, double y) {
    // Casting truncates, so a fractional point such as 11.3 picks the pixel that contains it.
    return image.pixelColor(static_cast<int>(x * kTrayImageScale),
                            static_cast<int>(y * kTrayImageScale));
}

// Full alpha is required so that a blended edge or a transparent pixel never passes; the loose
// channel limits leave the exact shade free.
bool isGreen(const QColor& c) { return c.alpha() == 255 && c.green() > 180 && c.red() < 100; }
bool isOrange(const QColor& c) {
    return c.alpha() == 255 && c.red() > 230 && c.green() > 120 && c.blue() < 60;
}

TEST(TrayImage, EightImagesAtMostWithTheDotsInTheirCorners) {
    // Images outlive a single call, so ones made earlier in this process would otherwise count
    // towards the total below.
    forgetMenuBarStatusImages();
    // Keyed by address: the same image returned twice adds one entry, a redrawn copy would add
    // another.
    std::set<const QImage*> made;
    // The three bits run through every flag combination, for example 5 is true, false, true. The
    // second round asks for the same eight again.
    for (int round = 0; round < 2; ++round)
        for (int bits = 0; bits < 8; ++bits)
            made.insert(&menuBarStatusImage(bits & 1, bits & 2, bits & 4));
    // Sixteen calls, eight addresses: fewer would mean two combinations share an image, more that
    // the second round drew anew.
    EXPECT_EQ(made.size(), 8u);
    EXPECT_EQ(menuBarStatusImageCount(), 8u);
    EXPECT_EQ(&menuBarStatusImage(true, true, false), &menuBarStatusImage(true, true, false));

    const QImage& both = menuBarStatusImage(true, true, true);
    EXPECT_EQ(both.size(), QSize(36, 36));
    EXPECT_TRUE(isGreen(at(both, 15, 15))) << at(both, 15, 15).name(QColor::HexArgb).toStdString();
    EXPECT_TRUE(isOrange(at(both, 15, 3))) << at(both, 15, 3).name(QColor::HexArgb).toStdString();
    // The ring left of the green dot is cut out of the screen's frame under it.
    EXPECT_EQ(at(both, 11.3, 15).alpha(), 0);
    // The same area of the plain icon, read in raw pixels, has ink, so the zero alpha above comes
    // from the cut and not from an empty spot.
    EXPECT_GT(menuBarIcon(Qt::black).pixelColor(22, 30).alpha(), 0) << "the frame is there";

    // Dark blink phase: no green dot; nobody asking: no orange one.
    const QImage& dark = menuBarStatusImage(true, false, false);
    // Only the colour is ruled out, not ink as such, since the frame may show where the dot would
    // be.
    EXPECT_FALSE(isGreen(at(dark, 15, 15)));
    EXPECT_FALSE(isOrange(at(dark, 15, 3)));
    const QImage& asking = menuBarStatusImage(false, true, true);
    // The blink phase is on here, yet without a device in control it draws no green dot.
    EXPECT_FALSE(isGreen(at(asking, 15, 15)));
    EXPECT_TRUE(isOrange(at(asking, 15, 3)));
}

}  // namespace
}  // namespace kv::app
