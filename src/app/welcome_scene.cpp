#include <QMessageBox>

#include "app/app_delegate.h"
#include "app/korvaline_app.h"
#include "app/role_picker_view.h"
#include "app/scenes.h"

namespace kv {

void declareWelcomeScene(KorvalineMacApp& app) {
    app.registerWindow(KorvalineMacApp::kWelcome, [&app] {
        auto* picker = new RolePickerView(app.delegate().scheduler(), nullptr);
        picker->setConfirm([&app, picker](MacRole role) {
            if (!app.delegate().saveRole(role))
                QMessageBox::warning(picker, QStringLiteral("Korvaline"),
                                     QStringLiteral("Non è stato possibile salvare il ruolo."));
        });
        return picker;
    });
}

}  // namespace kv
