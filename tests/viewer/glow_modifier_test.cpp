/*
 * Runs a glow on a white card through off, on and off again in virtual time, checking its
 * strength, its pending frames and the pixels it paints. Time moves only through advance(), so the
 * easing can be caught halfway and an idle glow shown to have nothing scheduled.
 */
#include "viewer/glow_modifier.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include "support/virtual_scheduler.h"

namespace kv::viewer {
namespace {

using namespace std::chrono_literals;

// Pixels of the card's border that the glow coloured.
int glowingPixels(QWidget& card) {
    // Only the top row is read. The card is styled white, so any other colour there must come from
    // the glow.
    const QImage image = card.grab().toImage();
    int n = 0;
    for (int x = 0; x < image.width(); ++x) {
        if (image.pixelColor(x, 0) != QColor(Qt::white)) ++n;
    }
    return n;
}

TEST(GlowModifier, EasesOnTurnsAndStopsItsFramesWhenOff) {
    test::VirtualScheduler scheduler;
    QWidget card;
    card.resize(200, 120);
    card.setStyleSheet("background: white;");
    card.setAutoFillBackground(true);
    GlowModifier glow(&card, scheduler, Qt::magenta);
    EXPECT_EQ(glowingPixels(card), 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u) << "an idle glow costs no frames";

    glow.setActive(true);
    scheduler.advance(100ms);
    EXPECT_GT(glow.strength(), 0.5);
    EXPECT_LT(glow.strength(), 1);
    scheduler.advance(500ms);
    EXPECT_EQ(glow.strength(), 1);
    EXPECT_TRUE(glow.animating()) << "the gradient keeps turning while on";
    EXPECT_GT(glowingPixels(card), 100);

    glow.setActive(false);
    scheduler.advance(1s);
    EXPECT_EQ(glow.strength(), 0);
    EXPECT_FALSE(glow.animating());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_EQ(glowingPixels(card), 0);
}

}  // namespace
}  // namespace kv::viewer
