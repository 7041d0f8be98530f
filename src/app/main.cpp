/*
 * Lets an install-helper request, even one ending in status 0, finish before the application
 * starts.
 */
#include "app/korvaline_app.h"
#include "app/scenes.h"

int main(int argc, char** argv) {
    if (const auto status = kv::runInstallHelperIfAsked(argc, argv)) return *status;
    return kv::KorvalineMacApp::run(argc, argv);
}
