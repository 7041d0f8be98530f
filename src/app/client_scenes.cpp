#include <QVBoxLayout>
#include <QWidget>

#include "app/app_delegate.h"
#include "app/intro_sound.h"
#include "app/korvaline_app.h"
#include "app/scenes.h"
#include "app/splash.h"

namespace kv {

namespace {

constexpr const char* kIntroSoundName = "korvaline.intro-sound";
// The splash stays at least this long over the client window's content.
constexpr double kSplashMinimum = 2.9;

// The process's one intro sound, kept by the application so that it outlives every window.
class IntroSoundHolder final : public QObject {
  public:
    IntroSoundHolder(Scheduler& scheduler, QObject* parent)
        : QObject(parent), sound(scheduler, scheduler.makeSerialQueue("korvaline.sound")) {
        setObjectName(QString::fromLatin1(kIntroSoundName));
    }
    IntroSound sound;
};

IntroSound& introSound(KorvalineMacApp& app) {
    auto* holder = dynamic_cast<IntroSoundHolder*>(
        app.findChild<QObject*>(QString::fromLatin1(kIntroSoundName), Qt::FindDirectChildrenOnly));
    if (holder == nullptr) holder = new IntroSoundHolder(app.delegate().scheduler(), &app);
    return holder->sound;
}

}  // namespace

void declareClientScenes(KorvalineMacApp& app) {
    declareClientSettingsScene(app);
    app.registerWindow(KorvalineMacApp::kClient, [&app] {
        auto* window = makePlaceholderWindow(KorvalineMacApp::kClient, QStringLiteral("Korvaline"));
        window->setWindowRole(QString::fromLatin1(KorvalineMacApp::kClient));
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new SplashGate(new QWidget, app.delegate().scheduler(), introSound(app),
                                         true, kSplashMinimum, window));
        window->resize(900, 600);
        return window;
    });
    app.registerWindow(KorvalineMacApp::kRemote, [] {
        auto* window =
            makePlaceholderWindow(KorvalineMacApp::kRemote, QStringLiteral("Schermo remoto"));
        window->resize(1280, 800);
        return window;
    });
}

}  // namespace kv
