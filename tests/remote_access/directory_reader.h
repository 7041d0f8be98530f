#pragma once

// Another computer of the account reading the directory: this test binary again, in a process of
// its own (behind a prefix such as `ip netns exec <ns>` when it lives in another network
// namespace), printing every card the directory holds as JSON, one a line.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "platform/cloud/database.h"
#include "remote_access/remote_directory.h"
#include "support/virtual_scheduler.h"

namespace kv::test {

struct DirectoryAccess {
    std::string conninfo;  // without the password
    std::string password;
    Bytes accountKey;
};

// The child's side, in a suite named *Child: the access comes in its environment.
inline void printDirectory() {
    const char* conninfo = std::getenv("KV_DIRECTORY_CONNINFO");
    const char* password = std::getenv("KV_DIRECTORY_PASSWORD");
    const char* key = std::getenv("KV_DIRECTORY_KEY");
    ASSERT_TRUE(conninfo != nullptr && password != nullptr && key != nullptr)
        << "started by readDirectoryElsewhere";
    VirtualScheduler scheduler;
    cloud::PostgresOptions options;
    options.password = password;
    options.clock = &scheduler.clock();
    options.wakeOnNotify = false;
    auto accountKey = fromHex(key);
    ASSERT_TRUE(accountKey);
    remote_access::RemoteDirectory directory(std::make_shared<cloud::CloudDatabase>(
        scheduler, cloud::makePostgresStorage(conninfo, options),
        std::make_shared<cloud::StaticAccountKey>(*accountKey)));
    std::optional<std::optional<std::vector<remote_access::RemoteEndpoint>>> cards;
    directory.fetch(scheduler.mainQueue(), [&](auto r) { cards.emplace(std::move(r)); });
    for (int i = 0; i < 1000 && !cards; ++i) scheduler.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(cards && *cards) << "the directory could not be read";
    std::cout << "CARDS " << (*cards)->size() << "\n";
    for (const auto& c : **cards) std::cout << asString(*c.toJson()) << "\n";
}

// Runs `child` (a gtest filter naming a test that calls printDirectory) behind `prefix`.
inline std::vector<remote_access::RemoteEndpoint> readDirectoryElsewhere(
    const QStringList& prefix, const QString& child, const DirectoryAccess& access) {
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("KV_DIRECTORY_CONNINFO", QString::fromStdString(access.conninfo));
    env.insert("KV_DIRECTORY_PASSWORD", QString::fromStdString(access.password));
    env.insert("KV_DIRECTORY_KEY", QString::fromStdString(toHex(access.accountKey)));
    process.setProcessEnvironment(env);
    QStringList args = prefix;
    args << QCoreApplication::applicationFilePath() << "--gtest_filter=" + child
         << "--gtest_brief=1";
    process.start(args.takeFirst(), args);
    EXPECT_TRUE(process.waitForFinished(120'000));
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_EQ(process.exitCode(), 0)
        << process.readAllStandardError().toStdString() << out.toStdString();
    std::vector<remote_access::RemoteEndpoint> cards;
    bool counted = false;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("CARDS ")) counted = true;
        if (!line.startsWith('{')) continue;
        auto card = remote_access::RemoteEndpoint::fromJson(asBytes(line.toStdString()));
        EXPECT_TRUE(card) << line.toStdString();
        if (card) cards.push_back(std::move(card).value());
    }
    EXPECT_TRUE(counted) << "the other computer printed no directory";
    return cards;
}

}  // namespace kv::test
