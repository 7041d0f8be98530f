// The watcher over the real AT-SPI layer, against a GTK window on a private desktop
// (scripts/with-desktop.sh with a window manager and the accessibility bus), and without any bus.

#include <gtest/gtest.h>

#include <QTest>

#include "host/gtk_fields.h"
#include "host/text_focus_watcher.h"
#include "platform/accessibility/accessibility.h"
#include "platform/runtime/qt_scheduler.h"
#include "platform/windows/x11_window_system.h"

namespace kv {
namespace {

using test::GtkFields;

TEST(TextFocusAtspi, ReportsTheFocusedGtkFieldAndOnlyTheLengthOfAPassword) {
    GtkFields app;
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(app.send("focus entry"));

    auto ws = X11WindowSystem::open();
    ASSERT_TRUE(ws.ok());
    QtScheduler scheduler;
    std::shared_ptr<accessibility::Accessibility> a11y = accessibility::makeAtspiAccessibility();
    TextFocusWatcher watcher(scheduler, a11y,
                             makeAppWindows(std::shared_ptr<WindowSystem>(std::move(*ws))));
    std::vector<bool> changes;
    std::optional<std::optional<TextFieldContent>> content;
    watcher.onChange = [&](bool focused) { changes.push_back(focused); };
    watcher.onContent = [&](const std::optional<TextFieldContent>& c) { content = c; };
    watcher.start();
    ASSERT_TRUE(a11y->isAvailable());

    auto waitForContent = [&](auto predicate) {
        return QTest::qWaitFor([&] { return content && predicate(*content); }, 10000);
    };

    // Focusing the entry selects its text.
    ASSERT_TRUE(waitForContent([](const auto& c) { return c && c->text == "ciao mondo"; }));
    ASSERT_FALSE(changes.empty());
    EXPECT_TRUE(changes.back());
    EXPECT_EQ((*content)->caret, 0);
    EXPECT_EQ((*content)->selection, 10);
    EXPECT_EQ((*content)->placeholder, "Cerca");
    EXPECT_FALSE((*content)->secure);
    EXPECT_FALSE((*content)->cutStart);
    EXPECT_FALSE((*content)->cutEnd);

    ASSERT_TRUE(app.send("caret 4"));
    ASSERT_TRUE(waitForContent([](const auto& c) { return c && c->caret == 4; }));
    EXPECT_EQ((*content)->selection, 0);

    const std::size_t before = changes.size();
    ASSERT_TRUE(app.send("focus password"));
    ASSERT_TRUE(waitForContent([](const auto& c) { return c && c->secure; }));
    EXPECT_EQ((*content)->secureLength, 8);
    EXPECT_EQ((*content)->text, "");
    EXPECT_EQ((*content)->caret, 0);
    EXPECT_GT(changes.size(), before);  // another field: told again
    EXPECT_TRUE(changes.back());

    ASSERT_TRUE(app.send("focus button"));
    ASSERT_TRUE(waitForContent([](const auto& c) { return !c; }));
    EXPECT_FALSE(changes.back());

    // A long value is cut around the caret.
    ASSERT_TRUE(app.send("long"));
    ASSERT_TRUE(waitForContent([](const auto& c) { return c && c->cutStart; }));
    EXPECT_TRUE(changes.back());
    EXPECT_EQ((*content)->caret, 1200);
    EXPECT_EQ((*content)->text.size(), 1501u);
    EXPECT_EQ((*content)->text.substr(0, 3), "ghi");  // index 1800 of a repeating alphabet
    EXPECT_TRUE((*content)->cutEnd);

    watcher.stop();
}

// Run without a session bus or display: libatspi would end the process on any call after failing
// to reach its bus, so every instance must stay away from it.
TEST(TextFocusAtspiUnavailable, NoBusMeansNoFocusAndNoCrash) {
    QtScheduler scheduler;
    for (int i = 0; i < 2; ++i) {
        std::shared_ptr<accessibility::Accessibility> a11y =
            accessibility::makeAtspiAccessibility();
        EXPECT_FALSE(a11y->isAvailable());
        EXPECT_FALSE(a11y->focusedElement(1));
        TextFocusWatcher watcher(scheduler, a11y, nullptr);
        std::vector<bool> changes;
        std::vector<std::optional<TextFieldContent>> contents;
        watcher.onChange = [&](bool focused) { changes.push_back(focused); };
        watcher.onContent = [&](const auto& c) { contents.push_back(c); };
        watcher.tick(false);
        EXPECT_EQ(changes, std::vector<bool>{false});
        ASSERT_EQ(contents.size(), 1u);
        EXPECT_FALSE(contents[0]);
    }
}

}  // namespace
}  // namespace kv
