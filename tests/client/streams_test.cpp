// Streams, applications and input of a live session on virtual time.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "client/fixture.h"
#include "client/viewer_session.h"

namespace kv::client {
namespace {

TEST(StreamSize, TheLongestSideFollowsTheModeTheScreenAndThePreset) {
    struct Case {
        const char* what;
        StreamMode mode;
        QSizeF viewport;
        double scale;
        bool native;
        std::optional<std::int64_t> preset;
        std::int64_t expected;
    };
    const QSizeF standard(1440, 900);
    const std::vector<Case> cases{
        {"an application on a large canvas passes 3840", StreamMode::appContext, QSizeF(2560, 1400),
         2, false, std::nullopt, 5120},
        {"an application on the standard canvas", StreamMode::appContext, standard, 2, false,
         std::nullopt, 2880},
        {"an application on a small screen still gets 1920", StreamMode::appContext, standard, 1,
         false, std::nullopt, 1920},
        {"the full screen is capped, not sized", StreamMode::fullScreen, standard, 1, false,
         std::nullopt, 3840},
        {"cropped likewise", StreamMode::fullScreenCrop, QSizeF(2560, 1400), 2, false, std::nullopt,
         3840},
        {"native resolution in any mode", StreamMode::fullScreen, standard, 1, true, std::nullopt,
         7680},
        {"native resolution under a preset", StreamMode::appContext, standard, 2, true, 1600, 1600},
        {"an Internet preset under the application's size", StreamMode::appContext,
         QSizeF(2560, 1400), 2, false, 1600, 1600},
        {"a preset above the cap", StreamMode::fullScreen, standard, 2, false, 5000, 3840},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            ConnectionManager::streamMaxLongEdge(c.mode, c.viewport, c.scale, c.native, c.preset),
            c.expected)
            << c.what;
}

TEST(ViewerSession, TheWindowSeesTheManagersSessionAndHearsOfItsChanges) {
    using Phase = ConnectionManager::Phase;
    using Shown = viewer::RemoteSession::Phase;
    test::VirtualScheduler s;
    test::Computer c(s);
    auto m = c.start();
    ViewerSession session(*m);
    QSignalSpy changes(&session, &viewer::RemoteSession::changed);
    const auto heard = [&](const std::function<void()>& change) {
        changes.clear();
        change();
        return !changes.empty();
    };
    EXPECT_EQ(session.frames(), m->frames());
    EXPECT_EQ(session.profileName(), std::nullopt);

    EXPECT_TRUE(heard([&] { m->addProfile("Studio", "studio.local"); }));
    m->setSelectedID(m->profiles()[0].id);
    EXPECT_EQ(session.profileName(), "Studio");
    const std::vector<std::pair<Phase, Shown>> phases{{Phase::connecting(), Shown::connecting},
                                                      {Phase::connected(), Shown::connected},
                                                      {Phase::failed("No"), Shown::failed},
                                                      {Phase::idle(), Shown::idle}};
    for (const auto& [phase, shown] : phases) {
        EXPECT_TRUE(heard([&] { m->setPhase(phase); }));
        EXPECT_EQ(session.phase(), shown);
    }
    EXPECT_TRUE(heard([&] { m->setNotice("Lo schermo è bloccato"); }));
    EXPECT_EQ(session.notice(), "Lo schermo è bloccato");
    EXPECT_TRUE(heard([&] { session.setNotice(std::nullopt); }));
    EXPECT_EQ(m->notice(), std::nullopt);
    EXPECT_TRUE(heard([&] { session.setNativeResolution(true); }));
    EXPECT_TRUE(heard([&] { session.setBitrateMbps(12); }));
    EXPECT_TRUE(m->settings().nativeResolution());
    EXPECT_EQ(m->settings().bitrateMbps(), 12);
    EXPECT_TRUE(heard([&] { m->setLatencyMs(20); }));
    EXPECT_EQ(session.latencyMs(), 20);
    EXPECT_FALSE(heard([&] { m->setBusyReplies({}); })) << "nothing the window shows";
}

}  // namespace
}  // namespace kv::client
