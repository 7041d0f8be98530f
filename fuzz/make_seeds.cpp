// Writes seeds for every fuzz target into <folder>/<target>/: valid inputs made by the code under
// test, and the samples of the tests, so the fuzzers start from what the parsers accept and the
// seeds follow the formats as they change. Usage: kv_fuzz_seeds <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "peer_test_support.h"
#include "platform/cloud/field_codec.h"
#include "platform/keychain/memory_keychain.h"
#include "protocol/frame.h"
#include "protocol/knock.h"
#include "protocol/messages/control_message.h"
#include "protocol/quic_identity.h"
#include "rfb_server_bytes.h"
#include "security/security_event.h"
#include "server/trusted_device.h"
#include "support/virtual_scheduler.h"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Set by main before the first seed is written; each seed lands in a folder under it named after
// its target.
fs::path root;
// Counts seeds that could not be written, so one bad write does not stop the others; main turns it
// into the exit status.
int failures = 0;

// One seed: the selector byte of the target, then the input.
void seed(const std::string& target, const std::string& name, std::uint8_t selector,
          ByteView input) {
    fs::create_directories(root / target);
    std::ofstream out(root / target / name, std::ios::binary);
    out.put(static_cast<char>(selector));
    out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    // One test covers the open and both writes, because a stream that failed to open stays failed.
    if (!out) ++failures;
}
void seed(const std::string& target, const std::string& name, std::uint8_t selector,
          std::string_view text) {
    seed(target, name, selector,
         ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Copies what the result holds, text or bytes, into Bytes. An empty result ends the program with
// status 1, as the caller would have nothing to write; seeds already written stay on disk.
template <class R>
Bytes must(R&& result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "kv_fuzz_seeds: %s failed\n", what);
        std::exit(1);
    }
    return Bytes(result->begin(), result->end());
}

// Puts the record type byte before the encoded message, the plaintext form that the connection
// seeds need.
Bytes controlRecord(const ControlMessage& m) {
    Bytes p{static_cast<std::uint8_t>(RecordType::control)};
    append(p, must(encodeControlMessage(m), "control message"));
    return p;
}

// Plays one real handshake in order, since each message is made from the one before it, and saves
// every step as a seed.
void handshakeAndConnection() {
    const auto& ids = test::Identities::shared();
    auto client = ClientHandshake::create(ids.client);
    const Bytes hello = must(client->makeHello(test::kDeviceName, true), "hello");
    ServerHandshake server(ids.server);
    const Bytes envelope = must(server.handleClientHello(hello, test::kMacName), "server hello");
    auto outcome = client->handleServerHello(envelope, std::nullopt);
    const Bytes finish = outcome ? outcome->finish : Bytes{};
    seed("handshake", "client-hello", 0, hello);
    // Shares selector 0 with the client hello because that case of the target also decodes its
    // input as identity JSON.
    seed("handshake", "identity", 0, must(json::encode(ids.client->publicKey()), "identity"));
    seed("handshake", "server-hello", 1, envelope);
    seed("handshake", "client-finish", 2, finish);

    const Bytes helloFrame = must(FrameEncoder::encode(hello, FrameKind::handshake), "frame");
    seed("connection", "hello-frame", 0, helloFrame);
    Bytes chunked{7, 200, 1};  // three chunk sizes, then the stream
    append(chunked, helloFrame);
    // Selector 2 makes the target read 1 + 2 % 8 = 3 chunk sizes, so it has to agree with the
    // three bytes put before the frame.
    seed("frame_decoder", "hello-frame", 2, chunked);
    // Records as 2-byte length and plaintext.
    Bytes records;
    for (const Bytes& r : {controlRecord(msg::Ping{1.0}),
                           controlRecord(msg::Hello{{test::kDeviceName, 2}}), Bytes{4, 1}}) {
        // High byte first, as the connection target reads it: the two-byte record 4, 1 is stored
        // as 0, 2, 4, 1.
        records.push_back(std::uint8_t(r.size() >> 8));
        records.push_back(std::uint8_t(r.size()));
        append(records, r);
    }
    seed("connection", "records", 1, records);
    seed("connection", "ping-frame", 2,
         must(FrameEncoder::encode(controlRecord(msg::Ping{1.0}), FrameKind::record), "frame"));
    // The character '0' is 48, and 48 % 3 = 0 picks the control message parser. That parser gets
    // no record type, so subspan(1) drops it; the temporary record lives until the call returns,
    // which keeps the view valid.
    seed("messages", "ping", '0', ByteView(controlRecord(msg::Ping{2.5})).subspan(1));
}

void knock() {
    // The key and the time are those the knock target gives its verifier and clock; change them
    // together.
    seed("knock", "valid", 0, Knock::make(Bytes(32, 0x4b), Date::fromSince1970(1'700'000'000)));
}

void fieldCodec() {
    cloud::StoredFields fields;
    fields["name"] = {false, cloud::encodeValue(std::string("Studio"))};
    fields["count"] = {false, cloud::encodeValue(std::int64_t(3))};
    auto cipher = cloud::FieldCipher::make(Bytes(32, 0x42));
    const std::string zone = "Z", type = "T", record = "R", field = "F";
    // The key and the four names repeat those the field_codec target opens its input with, so both
    // places have to change together.
    const Bytes sealed = cipher->seal({zone, type, record, field}, std::string("segreto"));
    // The flag marks a sealed value. This one was sealed for field F, not for "secret", which does
    // not matter here: the target only decodes and re-encodes the blob, without opening it.
    fields["secret"] = {true, sealed};
    seed("field_codec", "fields", 0, cloud::encodeFields(fields));
    seed("field_codec", "value", 1, cloud::encodeValue(Bytes{1, 2, 3}));
    seed("field_codec", "sealed", 2, sealed);
}

void storedFiles() {
    const auto& ids = test::Identities::shared();
    const TrustedDevice device{"iPad di Anna", ids.client->publicKey().fingerprint(),
                               Date::fromSince1970(1'700'000'000), Bytes(32, 7)};
    // Wrapped in a list because the target expects an array and decodes each element on its own.
    seed("stored_files", "trusted-devices", 0,
         must(json::encode(std::vector<TrustedDevice>{device}), "trusted devices"));
    auto generated = DeviceIdentity::generate();
    if (generated)
        seed("stored_files", "identity", 1, must(json::encode(generated->second), "identity"));
    // Each value is wrapped in an object naming its type, one entry per type; macRole is the key
    // the target looks up.
    seed("stored_files", "defaults", 2,
         R"({"macRole":{"string":"server"},"port":{"int":51920},"on":{"bool":true},)"
         R"("when":{"date":700000000.5},"blob":{"data":"AAEC"},"raw":{"json":[1,"a"]}})");
    const auto event =
        SecurityEvent::make(SecurityEvent::Kind::devicePaired, Date::fromSince1970(1'700'000'000),
                            "Studio", "Nuovo dispositivo autorizzato", "«iPad»");
    seed("stored_files", "security-log", 3, must(encodeSecurityLog({event}), "security log"));
    test::MemoryKeychain keychain;
    test::VirtualScheduler clock;
    QUICIdentity identity(keychain, clock);
    // The keychain starts empty, so its first item is the one loadOrCreate has just stored.
    if (identity.loadOrCreate())
        seed("stored_files", "quic-identity", 4, keychain.items.begin()->second.text);
}

void desktopFiles() {
    // The target's locale is it_IT, so both translated names are candidates beside the plain one.
    // The doubled backslashes leave one in the file: \s is an escaped space, and X\;Y is a single
    // list item holding a semicolon.
    seed("desktop_files", "entry", 0,
         "# comment\n[Desktop Entry]\nType=Application\nName=Text Editor\n"
         "Name[it]=Editor di testo\nName[it_IT]=Editor (Italia)\nIcon=org.example.Editor\n"
         "Exec=editor\\s--new-window %U \"a b\" %i %c %k %%\nTryExec=editor\nPath=/srv\n"
         "StartupWMClass=Editor\nOnlyShowIn=GNOME;X\\;Y;\nNoDisplay=false\n\n"
         "[Desktop Action new]\nName=New window\n");
    // The target looks up size 48 in a theme called fuzz: the fixed folder has exactly that size,
    // and 48 lies within the scalable range of 8 to 512.
    seed("desktop_files", "index-theme", 1,
         "[Icon Theme]\nName=fuzz\nInherits=hicolor\nDirectories=48x48/apps,scalable/apps\n\n"
         "[48x48/apps]\nSize=48\nType=Fixed\n\n"
         "[scalable/apps]\nSize=48\nMinSize=8\nMaxSize=512\nType=Scalable\nScale=2\n");
}

// Server streams: after the fuzzer's own handshake (selector 0x80 + chunk), and whole sessions
// from the version on, with each security type's messages.
void vncProtocol() {
    using namespace test::rfb;
    Deflater d;
    Bytes zrle = d.zrle(cat({Bytes{1}, cpixel(0x123456), Bytes{0}, Bytes(64 * 64 * 3 - 3, 7),
                             Bytes{130}, cpixel(1), cpixel(2), Bytes{0x81, 255, 3, 1}}));
    // The count of 4 covers the raw, copy, ZRLE and desktop size rectangles. A bell, a colour map
    // with one six-byte entry, a four-byte clipboard text and an empty update follow.
    Bytes loop = cat({updateHeader(4), rectHeader(0, 0, 2, 2, 0), rawPixels({1, 2, 3, 4}),
                      rectHeader(2, 2, 2, 2, 1), u16(0), u16(0), rectHeader(0, 0, 128, 64, 16),
                      zrle, rectHeader(0, 0, 80, 40, -223), Bytes{2}, Bytes{1, 0}, u16(0), u16(1),
                      Bytes(6, 9), Bytes{3, 0, 0, 0}, u32(4), toBytes("ciao"), updateHeader(0)});
    // The low six bits plus one give the chunk size: 8 bytes here, 1 byte in the next seed.
    seed("vnc_protocol", "loop", 0x80 | 7, loop);
    seed("vnc_protocol", "loop-bytewise", 0x80, loop);
    seed("vnc_protocol", "none", 63, cat({handshakeNone(16, 8, "desk"), updateHeader(0)}));
    // The sixteen fives are the challenge. The stream is fixed, so its OK follows whatever the
    // client answers.
    seed("vnc_protocol", "vnc-auth", 63,
         cat({version(), securityTypes({19, 2}), Bytes(16, 5), securityOk(),
              serverInit(16, 8, "desk"), updateHeader(0)}));
    // The inflated tiles of the 100 x 70 rectangle (selector bit 6): solid, a packed palette
    // whose indices point past the colours it set, raw, and plain RLE.
    Bytes packedRows(9 * 64, 0xFF);
    // The tiles are 64x64, 36x64, 64x6 and 36x6. Three colours take 2 bits per index, so a
    // 36-pixel row is 9 bytes, and 0xFF gives index 3 where the last colour is 2. The final run
    // byte 215 means 216 pixels, exactly 36 * 6.
    seed("vnc_protocol", "zrle-tiles", 0x40 | 63,
         cat({Bytes{1}, cpixel(0x123456), Bytes{3}, cpixel(1), cpixel(2), cpixel(3), packedRows,
              Bytes{0}, Bytes(64 * 6 * 3, 9), Bytes{128}, cpixel(5), Bytes{215}}));
    // A result of 1 is a failure, followed by the reason's length, 3, and its text.
    seed("vnc_protocol", "refused", 63,
         cat({version(), securityTypes({2}), Bytes(16, 5), u32(1), u32(3), toBytes("no!")}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv_fuzz_seeds <folder>\n");
        return 2;
    }
    root = argv[1];
    handshakeAndConnection();
    knock();
    fieldCodec();
    storedFiles();
    desktopFiles();
    vncProtocol();
    if (failures) std::fprintf(stderr, "kv_fuzz_seeds: %d seeds not written\n", failures);
    // Status 1 also covers a must that failed; wrong usage returns 2.
    return failures ? 1 : 0;
}
