#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/onboarding.h"
#include "app/remote_access_view.h"
#include "app/scenes.h"
#include "platform/workspace/workspace.h"
#include "server/permissions.h"

namespace kv {

void showOnboarding(KorvalineMacApp& app) {
    // One controller for the process, kept by the application.
    auto* controller =
        app.findChild<OnboardingWindowController*>(QString(), Qt::FindDirectChildrenOnly);
    if (controller == nullptr) controller = new OnboardingWindowController(&app);
    auto* permissions = dynamic_cast<Permissions*>(&app.delegate().permissions());
    if (permissions == nullptr) return;
    controller->show(*permissions, {.configureRemoteAccess =
                                        [&app] {
                                            AppDelegate& delegate = app.delegate();
                                            RemoteAccessView::showWindow(delegate.server(),
                                                                         delegate.scheduler());
                                        },
                                    .revealApp = [] { workspace::revealAppInFinder(); },
                                    .relaunch = [&app] { app.delegate().relaunchApp(); }});
}

}  // namespace kv
