// The devices page and its add sheet over a real client model on virtual time: the rows' texts,
// choosing, unpairing and forgetting through the row menu, adding by address. Shown on the
// private desktop and saved as screenshots for review.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/screenshots.h"
#include "client/fixture.h"
#include "client_ui/devices_page.h"
#include "security/security_event.h"
#include "support/qstring_print.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using client::ConnectionManager;
using client::MacProfile;
using client::test::advert;
using client::test::Computer;

// Two table tests check pure text helpers, and the fixture tests then drive a real page over a
// model whose work runs on a virtual scheduler. Model changes reach the page through that
// scheduler and through Qt's posted events, so tests drain both before reading rows again. This
// fixed instant is the shared "now": the status cases measure back from it and the fixture starts
// its wall clock there, which keeps relative dates the same on each run.
const Date kNow = Date::fromSince1970(1'750'000'000);

// Being online wins over any date: with a last contact 3600 s ago the text is still "Online".
// Offline, the age decides: 10800 s reads "3 ore fa", 86400 s reads "ieri", and no date reads
// "Offline".
TEST(DeviceStatusText, OnlineOfflineOrWhenLastReached) {
    struct Case {
        bool online;
        // Age before kNow; nullopt stands for a computer that was never reached, which differs
        // from an age of zero.
        std::optional<Seconds> ago;
        QString text;
    };
    const Case cases[] = {
        {true, std::nullopt, "Online"},
        {true, Seconds(3600), "Online"},
        {false, std::nullopt, "Offline"},
        {false, Seconds(3 * 3600), "Ultima connessione: 3 ore fa"},
        {false, Seconds(86400), "Ultima connessione: ieri"},
    };
    for (const Case& c : cases) {
        const std::optional<Date> last = c.ago ? std::optional<Date>(kNow - *c.ago) : std::nullopt;
        EXPECT_EQ(deviceStatusText(c.online, last, kNow), c.text) << c.text.toStdString();
    }
}

TEST(TrimmedHost, SpacesAndTabsGoLineBreaksStay) {
    const std::pair<QString, QString> cases[] = {
        {"  10.0.0.7  ", "10.0.0.7"},
        {"\t10.0.0.7\u00a0", "10.0.0.7"},
        {"\u2003studio.vpn.internal\u3000\u202f", "studio.vpn.internal"},
        {"10.0.0.7:5900", "10.0.0.7:5900"},
        {"a b", "a b"},
        {" 10.0.0.7\n", "10.0.0.7\n"},
        {"\r\n", "\r\n"},
        {" \t\u00a0", ""},
        {"", ""},
    };
    for (const auto& [typed, kept] : cases)
        EXPECT_EQ(trimmedHost(typed), kept) << typed.toStdString();
}

// Rows replaced after a change go once their handlers are done.
void settle() {
    // Called outside a running event loop, this general pass leaves deferred deletions queued,
    // hence the second call that asks for them by type.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Texts come out in menu order, so comparing the list checks the order of the items as well as
// their presence.
QStringList menuTexts(const QMenu& menu) {
    QStringList out;
    for (const QAction* a : menu.actions()) out << a->text();
    return out;
}

// Needs the exact text and gives null when no item has it. Callers trigger the result without a
// check, so a renamed item must be renamed in the tests too.
QAction* menuItem(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

class DevicesPageTest : public testing::Test {
  protected:
    DevicesPageTest() {
        // The clock is set before the manager starts, so nothing it does at start sees another
        // wall time; running until idle then finishes the start work before a test adds profiles.
        s.setWallStart(kNow);
        m = c.start();
        s.runUntilIdle();
    }
    ~DevicesPageTest() override {
        // The page was built on a reference to the manager, so it goes first. The scheduler then
        // advances while it and the computer still exist, giving work left behind by the manager a
        // chance to run.
        page.reset();
        m.reset();
        s.advance(1s);
    }
    void saved(const std::string& name, std::optional<std::string> vnc = std::nullopt) {
        m->addProfile(name, "10.0.0." + std::to_string(m->profiles().size() + 2), vnc);
    }
    void update(const std::function<void(MacProfile&)>& edit, std::size_t index) {
        // Edits a copy and hands the whole list back, so the change passes through the manager's
        // setter. An index past the end throws.
        std::vector<MacProfile> list = m->profiles();
        edit(list.at(index));
        m->setProfiles(std::move(list));
    }
    void makePage() {
        page = std::make_unique<DevicesPage>(*m, nullptr);
        page->resize(560, 420);
    }
    // Looks the row up on each call, so a test reads the present rows after a change; don't hold
    // the reference across one.
    const DevicesPage::Row& row(std::size_t i) const { return page->rows().at(i); }

    // The scheduler must be declared before the computer, which is constructed from it.
    test::VirtualScheduler s;
    Computer c{s};
    std::unique_ptr<ConnectionManager> m;
    std::unique_ptr<DevicesPage> page;
};

TEST_F(DevicesPageTest, RowsTellNameOnlineOrLastConnectionAndTheChosenOne) {
    saved("Studio", "utente");
    saved("Portatile & <b>Anna</b>");
    saved("Ufficio");
    update([](MacProfile& p) { p.lastConnected = kNow - Seconds(86400); }, 2);
    // This name has to equal the one in the advert delivered later; the match is what turns the
    // row online.
    update([](MacProfile& p) { p.serviceName = "Portatile"; }, 1);
    m->setSelectedID(std::nullopt);
    makePage();

    // None chosen: the first one carries the mark (the manager's rule); never reached reads
    // "Offline", reached before its relative date.
    ASSERT_EQ(page->rows().size(), 3u);
    EXPECT_EQ(row(0).title, "Studio · VNC");
    EXPECT_EQ(row(1).title, "Portatile & <b>Anna</b>");
    EXPECT_TRUE(row(0).selected);
    EXPECT_FALSE(row(1).selected || row(2).selected);
    EXPECT_EQ(row(0).status, "Offline");
    EXPECT_EQ(row(2).status, "Ultima connessione: ieri");
    auto* title = page->rowButton(row(1).id)->findChild<QLabel*>("deviceTitle");
    // With plain text the label shows "&" and "<b>" literally; Qt's automatic format could take
    // such a name for markup.
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    EXPECT_EQ(title->text(), "Portatile & <b>Anna</b>");

    // The connected computer is online wherever it is reached; another one when the local
    // network shows its service.
    m->setSelectedID(row(2).id);
    // The phase is set directly, so no connection has to be made for the chosen row to count as
    // connected.
    m->setPhase(ConnectionManager::Phase::connected());
    c.discovery.latest("_korvaline._tcp")
        ->deliver({advert("Portatile", ServiceAdvertiser::TxtRecord{{"hosts", "10.0.0.3"}})});
    // The scheduler goes first so the model takes in the advert; settle then lets the page's
    // queued updates and deletions run.
    s.runUntilIdle();
    settle();
    EXPECT_EQ(row(2).status, "Online");
    EXPECT_TRUE(row(2).online && row(2).selected);
    EXPECT_EQ(row(1).status, "Online");
    EXPECT_FALSE(row(0).online);
    EXPECT_TRUE(page->rowButton(row(2).id)->findChild<QLabel*>("selectedMark"));
    EXPECT_FALSE(page->rowButton(row(0).id)->findChild<QLabel*>("selectedMark"));

    // Not connected any more: the chosen one tells when it was last reached.
    m->setPhase(ConnectionManager::Phase::idle());
    settle();
    EXPECT_EQ(row(2).status, "Ultima connessione: ieri");

    // A click on a row chooses it, and the choice is kept.
    QTest::mouseClick(page->rowButton(row(0).id), Qt::LeftButton);
    settle();
    EXPECT_EQ(m->selectedID(), row(0).id);
    EXPECT_TRUE(row(0).selected);
    // Reads the stored text itself, since the manager's own answer would not show that the choice
    // was saved.
    EXPECT_EQ(c.defaults.string(ConnectionManager::kSelectedMacKey), uuidText(row(0).id));
}

TEST_F(DevicesPageTest, RowMenuUnpairsInPlaceAndForgets) {
    saved("Studio");
    saved("Ufficio");
    // The two pins hold different bytes, so removing or changing the wrong one would show.
    update([](MacProfile& p) { p.pinnedFingerprint = Bytes(32, 7); }, 0);
    update([](MacProfile& p) { p.pinnedFingerprint = Bytes(32, 8); }, 1);
    // A copy taken before the change, to compare the name and hosts with afterwards.
    const MacProfile before = m->profiles().at(0);
    const QUuid studio = before.id;
    const QUuid ufficio = m->profiles().at(1).id;
    m->setSelectedID(ufficio);
    makePage();

    QMenu* menu = page->rowMenu(studio);
    EXPECT_EQ(menuTexts(*menu), (QStringList{"Rimuovi abbinamento", "Dimentica"}));
    menuItem(*menu, "Rimuovi abbinamento")->trigger();
    menu->close();
    settle();
    // Only the pin goes; the list keeps its order and is stored.
    ASSERT_EQ(m->profiles().size(), 2u);
    MacProfile after = m->profiles().at(0);
    EXPECT_FALSE(after.pinnedFingerprint);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.hosts, before.hosts);
    EXPECT_EQ(m->profiles().at(1).pinnedFingerprint, Bytes(32, 8));
    // The menu is asked for again because its items depend on the profile: without a pin only
    // "Dimentica" is left.
    EXPECT_EQ(menuTexts(*page->rowMenu(studio)), (QStringList{"Dimentica"}));
    {
        // A second manager on the same computer reads back what the first one stored, which proves
        // the unpairing was saved. The block ends its life before the test goes on.
        auto again = c.start();
        s.runUntilIdle();
        ASSERT_EQ(again->profiles().size(), 2u);
        EXPECT_FALSE(again->profiles().at(0).pinnedFingerprint);
    }

    // Forgetting the chosen one chooses the first left; forgetting the last leaves none.
    menuItem(*page->rowMenu(ufficio), "Dimentica")->trigger();
    settle();
    ASSERT_EQ(page->rows().size(), 1u);
    EXPECT_EQ(m->selectedID(), studio);
    EXPECT_TRUE(row(0).selected);
    menuItem(*page->rowMenu(studio), "Dimentica")->trigger();
    settle();
    EXPECT_TRUE(page->rows().empty());
    EXPECT_FALSE(m->selectedID());
    EXPECT_FALSE(page->rowButton(studio));
}

TEST_F(DevicesPageTest, AddSheetAddsTheTrimmedAddressAsTyped) {
    makePage();
    page->show();
    // Window exposure is waited for in real time, up to 30 s; the virtual scheduler has no part in
    // it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get(), 30000));

    // Empty list: the header alone, and "+" still opens the sheet.
    EXPECT_TRUE(page->rows().empty());
    page->plusButton()->click();
    MacAddSheet* sheet = page->addSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 30000));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(sheet->addButton()->isEnabled());

    // Spaces only: "Aggiungi" stays off and Return adds nothing.
    sheet->hostField()->setText(QStringLiteral(" \t\u00a0"));
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    QTest::keyClick(sheet->hostField(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(m->profiles().empty());

    // Return presses "Aggiungi": no name → named after the host, trimmed, port 51920, chosen.
    sheet->hostField()->setText(QStringLiteral("  10.0.0.7\t"));
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    QTest::keyClick(sheet->hostField(), Qt::Key_Return);
    // Waits with events running until the page no longer reports a sheet. The old pointer must not
    // be used after this, so it is assigned anew for each opening.
    QTRY_VERIFY(!page->addSheet());
    ASSERT_EQ(m->profiles().size(), 1u);
    const MacProfile added = m->profiles().at(0);
    EXPECT_EQ(added.name, "10.0.0.7");
    EXPECT_EQ(added.hosts, (std::vector<std::string>{"10.0.0.7"}));
    EXPECT_EQ(added.port, client::kDefaultServerPort);
    EXPECT_FALSE(added.vnc);
    EXPECT_EQ(m->selectedID(), added.id);

    // The sheet opens empty again; host:port stays one host text, the name as typed.
    sheet = page->showAddSheet();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 30000));
    EXPECT_TRUE(sheet->nameField()->text().isEmpty());
    EXPECT_TRUE(sheet->hostField()->text().isEmpty());
    QTest::keyClicks(sheet->nameField(), QStringLiteral(" Studio "));
    QTest::keyClicks(sheet->hostField(), QStringLiteral("studio.lan:6000"));
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    QTRY_VERIFY(!page->addSheet());
    ASSERT_EQ(m->profiles().size(), 2u);
    // Unlike the host, the name keeps its outer spaces.
    EXPECT_EQ(m->profiles().at(1).name, " Studio ");
    EXPECT_EQ(m->profiles().at(1).hosts, (std::vector<std::string>{"studio.lan:6000"}));
    // The 6000 typed after the colon is not split off, so the port field keeps the default.
    EXPECT_EQ(m->profiles().at(1).port, client::kDefaultServerPort);

    // Escape and "Annulla" close it and add nothing.
    for (bool escape : {true, false}) {
        sheet = page->showAddSheet();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, 30000));
        // A usable address is filled in, so an unchanged count proves that closing discards it,
        // not that there was nothing to add.
        sheet->hostField()->setText(QStringLiteral("10.0.0.9"));
        if (escape)
            QTest::keyClick(sheet->hostField(), Qt::Key_Escape);
        else
            sheet->cancelButton()->click();
        QTRY_VERIFY(!page->addSheet());
    }
    EXPECT_EQ(m->profiles().size(), 2u);
}

TEST_F(DevicesPageTest, Screenshots) {
    saved("Studio");
    saved("Portatile di Anna", "anna");
    saved("Ufficio");
    update(
        [](MacProfile& p) {
            p.pinnedFingerprint = Bytes(32, 7);
            p.model = "MacBook Pro";
        },
        0);
    update([](MacProfile& p) { p.lastConnected = kNow - Seconds(2 * 86400); }, 2);
    m->setSelectedID(m->profiles().at(0).id);
    m->setPhase(ConnectionManager::Phase::connected());
    // The page is made after the model is ready, so its first rows already show the final state.
    makePage();
    saveScreenshot(*page, "devices-page");

    QMenu* menu = page->rowMenu(row(0).id);
    QPushButton* first = page->rowButton(row(0).id);
    // popup returns at once, where exec would block the test until the menu closed.
    menu->popup(first->mapToGlobal(QPoint(first->width() / 2, first->height() / 2)));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 30000));
    QTest::qWait(100);
    // The menu is a window of its own, so a grab of the page would miss it; the whole desktop is
    // taken and then cut down.
    const QImage desktop = page->screen()->grabWindow(0).toImage();
    // The cut covers both the page and the menu, which may reach past the page's edge, with 8
    // pixels around them.
    const QRect area = page->frameGeometry().united(menu->geometry()).adjusted(-8, -8, 8, 8);
    EXPECT_TRUE(desktop.copy(area).save(screenshotDir() + "/devices-page-menu.png"));
    menu->close();

    MacAddSheet* sheet = page->showAddSheet();
    QTest::keyClicks(sheet->hostField(), QStringLiteral("10.8.0.12"));
    saveScreenshot(*sheet, "devices-add-sheet");
    // Closes the sheet without adding the typed address.
    sheet->reject();
}

}  // namespace
}  // namespace kv
