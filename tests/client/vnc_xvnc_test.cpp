// A computer's VNC service reached through the model, as the program reaches it: a profile that
// names a real Xvnc, its password in the keychain, the model's own network and VNC client.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "client/fixture.h"
#include "platform/runtime/qt_scheduler.h"
#include "protocol/messages/input_event.h"
#include "security/security_event.h"
#include "viewer/vnc_client.h"
#include "viewer/x_servers.h"

namespace kv::client {
namespace {

using namespace std::chrono_literals;
using namespace kv::test;
using test::Computer;
using Phase = ConnectionManager::Phase;

// What the X server delivered to a window: button presses and the keysyms of key presses.
std::vector<std::string> pressesSeen(Screen& screen) {
    // Polling never blocks, so this returns only what has already arrived and may be empty. Each
    // call drains the queue, so a caller waiting for several presses has to accumulate the
    // results.
    std::vector<std::string> seen;
    while (xcb_generic_event_t* e = xcb_poll_for_event(screen.c())) {
        // The top bit marks events sent by another client with SendEvent. Masking it off lets
        // those compare equal to the plain type constants.
        const auto type = e->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS)
            seen.push_back("button " +
                           std::to_string(reinterpret_cast<xcb_button_press_event_t*>(e)->detail));
        if (type == XCB_KEY_PRESS) {
            // The event's detail is a keycode, which depends on the keyboard mapping, so it is
            // turned into a keysym before being recorded: pressing a gives "key 97".
            const std::uint32_t sym =
                screen.keysym(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            seen.push_back("key " + std::to_string(sym));
        }
        // XCB hands over each event as malloc'd memory that the caller must free, whatever its
        // type.
        std::free(e);
    }
    return seen;
}

// Three connection attempts run on one profile, differing only in what the keychain holds:
// nothing, a wrong password, then the right one. Their order matters, because each stage starts
// from the state the previous one left.
TEST(VncSessionXvnc, AProfileBecomesASessionWithXvncAndAsksAgainForAWrongPassword) {
    QTemporaryDir dir;
    Processes ps;
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const QString pass = dir.filePath("pass");
    // With -f, vncpasswd reads the plain password from standard input and writes the form that
    // -rfbauth expects to standard output.
    ASSERT_EQ(run("echo right-pw | vncpasswd -f > " + pass), 0);
    const QString display =
        startX(ps, dir,
               QString("Xvnc -geometry 640x480 -depth 24 -localhost -nolisten tcp -rfbport %1 "
                       "-rfbauth %2 -UseBlacklist=0 -SecurityTypes VncAuth")
                   .arg(port)
                   .arg(pass));
    ASSERT_FALSE(display.isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return listening(port); }, 30s));
    Screen screen(display);
    ASSERT_TRUE(screen.ok());
    screen.window(0, 0, 640, 480, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS);
    // This window ends at y 230, so a click at the display's centre, (320, 240), lands just below
    // it, on the full-size window that selects the input events.
    screen.paint(screen.window(40, 30, 300, 200), 300, 200);

    QtScheduler scheduler;
    Computer c(scheduler);
    auto m = std::make_unique<ConnectionManager>(ConnectionManager::Services{scheduler,
                                                                             c.defaults,
                                                                             c.keychain,
                                                                             c.notes,
                                                                             c.log,
                                                                             nullptr,
                                                                             &c.path,
                                                                             &c.discovery,
                                                                             nullptr,
                                                                             {}});
    m->settings().setAllowVNC(true);
    m->addProfile("Xvnc", "127.0.0.1", "");
    // This is a copy: the port reaches the model only through saveProfile below.
    auto profile = m->profiles().back();
    profile.vnc->port = port;
    m->saveProfile(profile);
    m->setSelectedID(profile.id);
    // The passwords saved below must use the account name the model looks up for this profile, or
    // it would keep asking.
    const std::string account = "mac-" + uuidText(profile.id);

    // No password yet: the sheet asks for one and nothing is dialled.
    m->startConnection();
    ASSERT_TRUE(m->passwordRequest());
    EXPECT_EQ(m->phase(), Phase::idle());
    EXPECT_FALSE(m->vncClient());

    ASSERT_TRUE(c.keychain.save("wrong-pw", account, false));
    m->startConnection();
    ASSERT_TRUE(pumpUntil([&] { return m->phase().kind == Phase::Kind::failed; }, 30s));
    // rfind with position 0 tests for a prefix, so any detail after it is accepted.
    EXPECT_EQ(m->phase().message.rfind("Credenziali errate", 0), 0u) << m->phase().message;
    EXPECT_TRUE(m->passwordRequest());

    ASSERT_TRUE(c.keychain.save("right-pw", account, false));
    m->startConnection();
    ASSERT_TRUE(pumpUntil([&] { return m->phase() == Phase::connected(); }, 30s))
        << m->phase().message;
    EXPECT_TRUE(m->isVNCSession());
    EXPECT_TRUE(showsScreen(*m->frames(), screen));

    m->vncClient()->send(input::MoveTo{0.5, 0.5});
    m->vncClient()->send(input::Click{MouseButton::left});
    m->vncClient()->send(input::Text{"a", {}});
    std::vector<std::string> seen;
    const std::vector<std::string> expected = {"button 1", "key " + std::to_string('a')};
    // The result is ignored on purpose: after a timeout the comparison below fails and prints what
    // did arrive.
    pumpUntil(
        [&] {
            for (auto& s : pressesSeen(screen)) seen.push_back(s);
            return seen.size() >= expected.size();
        },
        30s);
    EXPECT_EQ(seen, expected);

    // A weak pointer lets the test watch for the client's destruction without keeping it alive.
    std::weak_ptr<VNCClient> client = m->vncClient();
    m->disconnect();
    EXPECT_EQ(m->phase(), Phase::idle());
    EXPECT_FALSE(m->isVNCSession());
    // The client's queue ends after it; the scheduler must outlive both.
    EXPECT_TRUE(pumpUntil([&] { return client.expired(); }, 30s));
    m.reset();
}

}  // namespace
}  // namespace kv::client
