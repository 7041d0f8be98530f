// libFuzzer target: the files and keychain items read back from disk. The first byte picks
// (modulo 5) the trusted devices, the stored device identity, the user defaults, the security log
// or the QUIC identity's keychain item; the rest is the content.

#include <filesystem>

#include "platform/defaults/user_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "platform/storage/temp_dir.h"
#include "protocol/identity.h"
#include "protocol/quic_identity.h"
#include "security/security_event.h"
#include "server/trusted_device.h"
#include "support/virtual_scheduler.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView content(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            // As the server's preferences read them: an array, each device on its own.
            if (auto parsed = json::parse(content); parsed && parsed->is_array())
                for (const auto& element : *parsed) (void)json::decodeJson<TrustedDevice>(element);
            break;
        case 1:
            if (auto stored = json::decode<DeviceIdentity::Stored>(content))
                (void)DeviceIdentity::fromStored(*stored);
            break;
        case 2: {
            static test::TempDir dir;
            const auto file = dir / "defaults.json";
            test::writeText(file, std::string_view(reinterpret_cast<const char*>(content.data()),
                                                   content.size()));
            {
                UserDefaults defaults(file);
                (void)defaults.string("macRole");
            }
            // A damaged file is set aside beside it: start each input afresh.
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path(), error))
                std::filesystem::remove_all(entry.path(), error);
            break;
        }
        case 3:
            (void)decodeSecurityLog(content);
            break;
        default: {
            test::MemoryKeychain keychain;
            keychain.items[std::string(QUICIdentity::kAccount)] = {
                std::string(reinterpret_cast<const char*>(content.data()), content.size())};
            static test::VirtualScheduler clock;
            (void)QUICIdentity(keychain, clock).load();
            break;
        }
    }
    return 0;
}
