/*
 * Builds the self-updater on first use and hands its controller and window to the tray menus, the
 * preferences form and startup. Each entry point that takes the application goes through
 * updaterOf, which finds the one Updater among the application's direct children or creates it, so
 * whichever runs first builds it for the rest. The Updater wires operations and presenter into the
 * controller, then puts the window on top of the controller. The install helper needs no
 * application and bypasses all of this.
 */
#include <QMenu>

#include "app/korvaline_app.h"
#include "app/scenes.h"
#include "app/update_scene.h"
#include "platform/session/system_sleep.h"
#include "platform/storage/storage.h"
#include "updater/update_controller.h"
#include "updater/update_helper.h"
#include "updater/update_views.h"

namespace kv {

namespace {

using namespace updater;

// The updater's objects, children of the application: they go before the scheduler and the
// defaults they use.
class Updater final : public QObject {
  public:
    explicit Updater(KorvalineMacApp& app) : QObject(&app) {
        // updaterOf finds the object by this name, so no other direct child of the application may
        // carry it.
        setObjectName(QStringLiteral("updater"));
        AppDelegate& delegate = app.delegate();
        const UpdateNetwork network = UpdateNetwork::standard();
        operations_ = liveUpdateOperations(delegate.scheduler(), network);
        // The window does not exist yet, and it needs the controller, which needs this presenter.
        // The callable breaks the circle by reading window_ at each call; it yields null until the
        // constructor's last line has run.
        presenter_ = std::make_unique<WidgetUpdatePresenter>([this] { return window_.get(); },
                                                             [&delegate] { delegate.terminate(); });
        UpdateController::Environment env;
        env.scheduler = &delegate.scheduler();
        env.defaults = &delegate.defaults();
        // The environment holds plain pointers to the operations and the presenter, so both must
        // outlive the controller.
        env.operations = operations_.get();
        env.presenter = presenter_.get();
        env.bundle = Bundle::main();
        env.storage = storageDirectory();
        env.sleep = session::openLogindSystemSleep();
        env.feedURL = network.baseURL.resolved(QUrl(QStringLiteral("updates/linux.json")));
        controller_ = std::make_unique<UpdateController>(std::move(env));
        window_ = std::make_unique<UpdateWindowController>(*controller_);
    }
    ~Updater() override {
        // The window first: its view refers to the controller.
        window_.reset();
        // Then the controller, while the operations and presenter it points to still exist; those
        // go with the members, after this body.
        controller_.reset();
    }

    UpdateController& controller() { return *controller_; }
    UpdateWindowController& window() { return *window_; }

  private:
    std::unique_ptr<UpdateOperations> operations_;
    std::unique_ptr<WidgetUpdatePresenter> presenter_;
    std::unique_ptr<UpdateController> controller_;
    std::unique_ptr<UpdateWindowController> window_;
};

Updater& updaterOf(KorvalineMacApp& app) {
    if (auto* existing =
            app.findChild<Updater*>(QStringLiteral("updater"), Qt::FindDirectChildrenOnly))
        return *existing;
    // Not a leak: the constructor makes the application its parent, which deletes it and lets the
    // next call find it.
    return *new Updater(app);
}

}  // namespace

UpdateController& updateController(KorvalineMacApp& app) { return updaterOf(app).controller(); }
UpdateWindowController& updateWindow(KorvalineMacApp& app) { return updaterOf(app).window(); }

void addUpdateMenuItem(KorvalineMacApp& app, QMenu* menu) {
    new UpdateMenuItem(updateController(app), updateWindow(app), menu);
}

QWidget* makeUpdateSettingsSection(KorvalineMacApp& app, QWidget* parent) {
    return new UpdateSettingsSection(updateController(app), updateWindow(app), parent);
}

void startUpdater(KorvalineMacApp& app, AppDelegate::ActiveSession activeSession) {
    updateController(app).start(std::move(activeSession));
}

std::optional<int> runInstallHelperIfAsked(int argc, char** argv) {
    return UpdateHelper::runIfRequested(argc, argv);
}

}  // namespace kv
