/*
 * Runs the cloud setup command on the terminal: it checks the address, asks for the two secrets,
 * unlocks the account against the server and only then stores anything. The account key that comes
 * back from the unlock is what the keychain keeps; the passphrase itself is not saved. Unusable
 * arguments or input return 2, a failed unlock or save returns 1, and success returns 0.
 */
#include "cloud_setup.h"

#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/cloud/cloud_config.h"
#include "platform/cloud/database.h"
#include "platform/cloud/keychain_account_key.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/runtime/qt_scheduler.h"

namespace kv {
namespace {

// One line without echo on a terminal; a plain line from a pipe.
std::optional<std::string> askSecret(const char* prompt) {
    // Decides both the prompt and the echo handling, so piped input gets no prompt and no terminal
    // calls are made on it.
    const bool tty = ::isatty(STDIN_FILENO) != 0;
    termios old{};
    if (tty) {
        std::fprintf(stderr, "%s", prompt);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &old);
        // Only a copy is changed, so the saved settings can be put back exactly after the read.
        // Clearing ECHO alone leaves line editing such as backspace working.
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        std::fprintf(stderr, "\n");
    }
    // Checked after the terminal is restored, so a failed read does not leave the echo off. Input
    // that ends before any character gives no value, while an empty line gives an empty string.
    if (!got) return std::nullopt;
    // A line piped with CRLF endings keeps its carriage return after getline(), so "abc\r" becomes
    // "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

int usage() {
    std::fprintf(stderr, "uso: korvaline cloud-setup --url postgresql://utente@server/database\n");
    return 2;
}

}  // namespace

int runCloudSetup(int argc, char** argv, UserDefaults& defaults) {
    std::optional<std::string> url;
    // Starts at 2 because argv[1] is the command word itself. A trailing --url without a value
    // fails the bounds check and ends in usage(); if the option is repeated, the last one counts.
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else {
            return usage();
        }
    }
    if (!url) return usage();
    auto checked = cloud::checkCloudDatabaseURL(*url);
    if (!checked) {
        std::fprintf(stderr, "korvaline: indirizzo del cloud non valido: %s\n",
                     checked.error().detail.c_str());
        return 2;
    }
    auto password = askSecret("Password del database: ");
    auto passphrase = password ? askSecret("Passphrase dell'account: ") : std::nullopt;
    // An empty passphrase is refused, but an empty password is let through.
    if (!password || !passphrase || passphrase->empty()) {
        std::fprintf(stderr, "korvaline: password e passphrase sono necessarie\n");
        return 2;
    }

    // run() calls this command before it makes its own QApplication, so the event loop below needs
    // an application object created here.
    QCoreApplication app(argc, argv);
    QtScheduler scheduler;
    cloud::PostgresOptions options;
    options.password = *password;
    options.clock = &scheduler.clock();
    // Has three states: empty if the callback never delivered, an error, or the key. The check
    // after the loop covers the first two together.
    std::optional<Result<Bytes, cloud::Error>> key;
    {
        // The callback writes to key and loop by reference. The inner scope ends the database and
        // the loop once the answer is in, while key lives on for the steps below.
        cloud::CloudDatabase db(scheduler, cloud::makePostgresStorage(*checked, options), nullptr);
        QEventLoop loop;
        db.unlockWithPassphrase(*passphrase, scheduler.mainQueue(),
                                [&](Result<Bytes, cloud::Error> r) {
                                    key.emplace(std::move(r));
                                    loop.quit();
                                });
        loop.exec();
    }
    if (!key || !*key) {
        const cloud::Error e =
            key ? key->error() : cloud::makeError(cloud::ErrorCode::internalError);
        // Only this code is reported as a wrong passphrase; every other failure, a missing answer
        // included, is reported as the cloud being out of reach.
        if (e.code == cloud::ErrorCode::notAuthenticated) {
            std::fprintf(stderr, "korvaline: passphrase errata; nulla è stato salvato\n");
        } else {
            std::fprintf(stderr, "korvaline: il cloud non è raggiungibile (%d): %s\n", e.number(),
                         e.detail.c_str());
        }
        return 1;
    }

    SecretServiceKeychain keychain;
    // The keychain goes first and the address last, so a keychain failure returns with the address
    // setting as it was. The key is binary and is stored as base64 text.
    if (!keychain.save(*password, cloud::kCloudPasswordAccount, false) ||
        !keychain.save(base64Encode(**key), cloud::KeychainAccountKey::kAccount, true)) {
        std::fprintf(stderr, "korvaline: il portachiavi non ha salvato le credenziali del cloud\n");
        return 1;
    }
    if (!defaults.set(cloud::kCloudDatabaseURLKey, UserDefaults::Value(*url))) {
        std::fprintf(stderr, "korvaline: impossibile salvare l'impostazione %s\n",
                     std::string(cloud::kCloudDatabaseURLKey).c_str());
        return 1;
    }
    std::printf("Il cloud è configurato: questo computer usa %s\n", url->c_str());
    return 0;
}

}  // namespace kv
